"""notify-socket.py PATH LOG: a stand-in for the service manager's
notification socket.  Binds a datagram socket at PATH and appends every
message it receives to LOG, each followed by a line "--"."""
import socket
import sys

path, log = sys.argv[1], sys.argv[2]
sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
sock.bind(path)
with open(log, "a", encoding="utf-8") as out:
    out.write("bound\n--\n")
    out.flush()
    while True:
        message = sock.recv(4096).decode("utf-8", "replace")
        out.write(message + "\n--\n")
        out.flush()
