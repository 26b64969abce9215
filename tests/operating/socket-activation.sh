#!/usr/bin/env bash
# The daemon started by socket activation (systemd-socket-activate) on a
# Unix-domain and a TCP socket: it serves pkcs11-tool through the client
# module on the socket it was given, tells the notification socket READY=1
# and STOPPING=1, leaves the socket file to its owner, and refuses what it
# cannot serve.  Then the units in contrib/systemd pass systemd-analyze
# verify.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/operating/operating-lib.sh
source "$here/operating-lib.sh"
op_require systemd-socket-activate

store=$(op_token_store "$OP_TMP/store" activated)

# activate NAME LISTEN ADDRESS-FOR-CLIENT
activate() {
    local name=$1 listen=$2 client_address=$3
    local notify=$OP_TMP/$name.notify log=$OP_TMP/$name.notifications
    op_start "$name-notify" -- python3 "$here/notify-socket.py" "$notify" "$log"
    local notify_pid=$OP_PID
    op_wait_for bound "$log" || op_fail "$name: no notification socket"
    op_start "$name" "$store" "NOTIFY_SOCKET=$notify" -- \
        systemd-socket-activate -l "$listen" -E SOFTHSM2_CONF -E NOTIFY_SOCKET "$OP_DAEMON" "$OP_SOFTHSM"
    local daemon_pid=$OP_PID
    # systemd-socket-activate listens at once and starts the daemon at the
    # first connection.
    local i
    for ((i = 0; i < 100; i++)); do
        grep -q 'Listening on' "$OP_TMP/$name.err" 2>/dev/null && break
        sleep 0.05
    done
    if ! PKCS11_DAEMON_SOCKET=$client_address timeout 30 pkcs11-tool --module "$OP_CLIENT" -L \
        >"$OP_TMP/$name.list" 2>&1; then
        op_fail "$name: pkcs11-tool through the activated socket: $(cat "$OP_TMP/$name.list")"
    fi
    grep -q 'token label *: activated' "$OP_TMP/$name.list" ||
        op_fail "$name: the token is not listed: $(cat "$OP_TMP/$name.list")"
    op_wait_for "Listening on: " "$OP_TMP/$name.out" || op_fail "$name: no Listening on line"
    op_wait_for READY=1 "$log" || op_fail "$name: no READY=1: $(cat "$log")"
    grep -q "^STATUS=Listening on: " "$log" || op_fail "$name: no status line: $(cat "$log")"
    op_stop "$daemon_pid"
    [ "$OP_RC" = 0 ] || op_fail "$name: exit status $OP_RC: $(cat "$OP_TMP/$name.err")"
    op_wait_for STOPPING=1 "$log" || op_fail "$name: no STOPPING=1: $(cat "$log")"
    kill "$notify_pid" 2>/dev/null || true
}

mkdir "$OP_TMP/run"
activate unix "$OP_TMP/run/socket.pkcs11" "$OP_TMP/run"
grep -qx "Listening on: $OP_TMP/run/socket.pkcs11" "$OP_TMP/unix.out" ||
    op_fail "unix: the address shown: $(head -1 "$OP_TMP/unix.out")"
[ -S "$OP_TMP/run/socket.pkcs11" ] || op_fail "unix: the daemon removed the socket file it was given"

port=$(op_free_port)
activate tcp "127.0.0.1:$port" "tcp://127.0.0.1:$port"
grep -qx "Listening on: 127.0.0.1:$port" "$OP_TMP/tcp.out" ||
    op_fail "tcp: the address shown: $(head -1 "$OP_TMP/tcp.out")"

# Two sockets, or a datagram socket: the daemon says why and exits 1.
check_refused() {
    local name=$1 why=$2
    shift 2
    op_start "$name" "$store" -- systemd-socket-activate "$@" "$OP_DAEMON" "$OP_SOFTHSM"
    local pid=$OP_PID
    sleep 0.2
    python3 - "$OP_TMP/$name.sock" <<'PY' || true
import socket, sys
kind = socket.SOCK_DGRAM if sys.argv[1].endswith("dgram.sock") else socket.SOCK_STREAM
s = socket.socket(socket.AF_UNIX, kind)
s.connect(sys.argv[1])
if kind == socket.SOCK_DGRAM:
    s.send(b"x")
PY
    local i rc=
    for ((i = 0; i < 100; i++)); do
        if ! kill -0 "$pid" 2>/dev/null; then
            rc=0
            wait "$pid" || rc=$?
            break
        fi
        sleep 0.05
    done
    [ "$rc" = 1 ] || op_fail "$name: exit status ${rc:-none (still running)}"
    grep -qF "$why" "$OP_TMP/$name.err" || op_fail "$name: stderr: $(cat "$OP_TMP/$name.err")"
}
check_refused two "socket activation passed 2 sockets; the daemon takes exactly one" \
    -l "$OP_TMP/two.sock" -l "$OP_TMP/two-more.sock"
check_refused dgram "not a listening stream socket" -d -l "$OP_TMP/dgram.sock"

# The units as installed name the daemon of this build; the manual pages
# they point at are checked where the package is.
if command -v systemd-analyze >/dev/null 2>&1; then
    mkdir "$OP_TMP/units"
    for unit in trv-rpc.service trv-rpc.socket; do
        sed "s|/usr/sbin/trv-rpc-daemon-standalone|$OP_DAEMON|" "$OP_SOURCE/contrib/systemd/$unit" \
            >"$OP_TMP/units/$unit"
    done
    if ! (cd "$OP_TMP/units" && systemd-analyze verify --man=no trv-rpc.service trv-rpc.socket) \
        >"$OP_TMP/verify.log" 2>&1; then
        op_fail "systemd-analyze verify: $(cat "$OP_TMP/verify.log")"
    fi
else
    echo "$OP_NAME: systemd-analyze is not installed: the units are not verified"
fi
op_done
