"""What an application that logged in and vanished leaves behind: nothing.

A child process logs in on a session and ends at once, with no logout, no
C_CloseSession and no C_Finalize (as OpenSSL's engine does at every exit,
and as any killed process does).  Loaded directly, the module dies with the
child.  Then this process, which never gives the PIN, must see no private
object, and its own login must succeed.  The daemon may need a moment to see
the child's connection close, so the look is repeated for a few seconds.

usage: e2e-abandoned-login.py MODULE   (the user PIN in E2E_PIN)
"""
import os
import subprocess
import sys
import time

import PyKCS11

SETTLE_SECONDS = 5


def open_session(module):
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    slot = lib.getSlotList(tokenPresent=True)[0]
    return lib, lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)


def log_in_and_vanish(module):
    _, session = open_session(module)
    session.login(os.environ["E2E_PIN"])
    sys.stdout.flush()
    os._exit(0)


def private_objects(session):
    return len(session.findObjects([(PyKCS11.CKA_PRIVATE, PyKCS11.CK_TRUE)]))


def main():
    module = sys.argv[1]
    if sys.argv[2:] == ["--vanish"]:
        log_in_and_vanish(module)
    subprocess.run([sys.executable, __file__, module, "--vanish"], check=True, timeout=30)

    lib, session = open_session(module)
    deadline = time.monotonic() + SETTLE_SECONDS
    while private_objects(session) and time.monotonic() < deadline:
        session.closeSession()
        time.sleep(0.1)
        session = lib.openSession(lib.getSlotList(tokenPresent=True)[0])
    print("private objects seen without the PIN:", private_objects(session))
    try:
        session.login(os.environ["E2E_PIN"])
        print("login: CKR_OK")
        print("private objects seen after login:", private_objects(session))
        session.logout()
    except PyKCS11.PyKCS11Error as error:
        print("login:", PyKCS11.CKR[error.value])
    session.closeSession()


if __name__ == "__main__":
    main()
