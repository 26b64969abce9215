#!/usr/bin/env bash
# scripts/check-without-systemd.sh: the daemon built without libsystemd
# (-DTRV_SYSTEMD=OFF, as where systemd is absent) in build-nosystemd, then
# started on a fresh SoftHSM2 token and a Unix-domain socket: it must
# listen, serve the client module of the everyday build (build/) with
# pkcs11-tool, and stop cleanly on SIGTERM.  Exit status 0 when it does.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
# shellcheck source=scripts/deps.sh
source scripts/deps.sh

common=()
if [ -n "${CI:-}" ]; then
    common+=(-DTRV_WERROR=ON)
fi
dir=build-nosystemd
cmake -S . -B "$dir" "${common[@]}" -DTRV_SYSTEMD=OFF -DTRV_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)" --target trv-rpc-daemon-standalone >/dev/null
flags=$dir/daemon/CMakeFiles/trv-rpc-daemon-standalone.dir/flags.make
if [ ! -f "$flags" ]; then
    echo "check-without-systemd: $flags is missing: where does the build keep the daemon's flags?" >&2
    exit 1
fi
if grep -q 'TRV_HAVE_LIBSYSTEMD' "$flags"; then
    echo "check-without-systemd: the build still uses libsystemd" >&2
    exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/trv-nosystemd.XXXXXX")
daemon_pid=
cleanup() {
    [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null || true
    rm -rf -- "$work"
}
trap cleanup EXIT

conf_line=$(scripts/softhsm-token.sh "$work/token" nosystemd 2>/dev/null)
export "${conf_line?}"
mkdir "$work/run"
PKCS11_DAEMON_SOCKET=$work/run "$dir/trv-rpc-daemon-standalone" --log=info "$TRV_SOFTHSM_MODULE" \
    >"$work/daemon.out" 2>&1 &
daemon_pid=$!
for _ in $(seq 100); do
    grep -qs '^Listening on: ' "$work/daemon.out" && break
    sleep 0.1
done
if ! grep -q '^Listening on: ' "$work/daemon.out"; then
    echo "check-without-systemd: the daemon did not listen" >&2
    cat "$work/daemon.out" >&2
    exit 1
fi
if ! PKCS11_DAEMON_SOCKET=$work/run pkcs11-tool --module "$PWD/build/libtrv-rpc-client.so" -L |
    grep -q 'token label *: nosystemd'; then
    echo "check-without-systemd: pkcs11-tool did not see the token through the daemon" >&2
    cat "$work/daemon.out" >&2
    exit 1
fi
kill -TERM "$daemon_pid"
status=0
wait "$daemon_pid" || status=$?
daemon_pid=
if [ "$status" -ne 0 ]; then
    echo "check-without-systemd: the daemon ended with status $status" >&2
    exit 1
fi
echo "check-without-systemd: built without libsystemd, served pkcs11-tool, stopped cleanly" >&2
