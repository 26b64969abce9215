#!/usr/bin/env bash
# The client registered with p11-kit on a host where no daemon runs and
# PKCS11_DAEMON_SOCKET is not set: p11-kit list-modules, p11tool
# --list-tokens, OpenSSH's ssh-keygen -D on p11-kit-proxy and NSS's modutil
# -list on p11-kit-proxy print exactly what they print without it.
# pkcs11-tool, which loads the client by its path, gets one line that says
# why, and so does a p11-kit program once the variable names a daemon.  A
# daemon at the packaged socket, /run/trv-rpc, is found with no variable
# set.  The test has a mount namespace of its own, with its own /run and
# p11-kit module directory, and so needs root.
if [ -z "${OP_NAMESPACE:-}" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "$(basename "$0" .sh): needs root for a mount namespace of its own; skipped"
        exit 77
    fi
    exec unshare -m env OP_NAMESPACE=1 bash "$0" "$@"
fi
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/operating/operating-lib.sh
source "$here/operating-lib.sh"
op_require p11tool p11-kit ssh-keygen modutil certutil

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)
proxy=/usr/lib/$multiarch/p11-kit-proxy.so
[ -f "$proxy" ] || { echo "$OP_NAME: $proxy is not installed" >&2; exit 1; }

served=$(op_token_store "$OP_TMP/served" served-token)
local_store=$(op_token_store "$OP_TMP/local" local-token)
export "${local_store?}"
unset PKCS11_DAEMON_SOCKET
# A key in each store, for ssh-keygen -D to show.
for store in "$served" "$local_store"; do
    env "$store" TRV_PIN=1234 pkcs11-tool --module "$OP_SOFTHSM" --login --pin env:TRV_PIN --keypairgen \
        --key-type EC:prime256v1 --label "key-${store##*/}" >>"$OP_TMP/setup.log" 2>&1 ||
        op_fail "a key pair in $store: $(tail -3 "$OP_TMP/setup.log")"
done

mkdir "$OP_TMP/modules" "$OP_TMP/empty" "$OP_TMP/nss"
printf 'module: %s\n' "$OP_SOFTHSM" >"$OP_TMP/modules/softhsm2.module"
mount -t tmpfs none /run
mkdir /run/trv-rpc
mount --bind "$OP_TMP/modules" /usr/share/p11-kit/modules
mount -t tmpfs none /etc/pkcs11 2>/dev/null || true

# NSS reaches the registered modules through p11-kit-proxy.
certutil -N -d "sql:$OP_TMP/nss" --empty-password >"$OP_TMP/nss.log" 2>&1 || op_fail "certutil -N: $(cat "$OP_TMP/nss.log")"
modutil -add p11-kit-proxy -libfile "$proxy" -dbdir "sql:$OP_TMP/nss" -force >>"$OP_TMP/nss.log" 2>&1 ||
    op_fail "modutil -add: $(cat "$OP_TMP/nss.log")"

# capture FILE COMMAND...: the command's output, standard error and exit
# status included, in FILE.
capture() {
    local file=$1 rc=0
    shift
    timeout 60 "$@" >"$file" 2>&1 || rc=$?
    echo "status $rc" >>"$file"
}

# run_all SUFFIX: every program's in $OP_TMP/NAME.SUFFIX.
run_all() {
    capture "$OP_TMP/list-modules.$1" p11-kit list-modules
    capture "$OP_TMP/p11tool.$1" p11tool --list-tokens
    capture "$OP_TMP/ssh-keygen.$1" ssh-keygen -D "$proxy"
    capture "$OP_TMP/modutil.$1" modutil -list -dbdir "sql:$OP_TMP/nss"
}

run_all without
sed "s|^module: .*|module: $OP_CLIENT|" "$OP_SOURCE/contrib/trv-rpc-client.module" >"$OP_TMP/modules/trv-rpc-client.module"
run_all with
for program in list-modules p11tool ssh-keygen modutil; do
    grep -q "local-token\|ecdsa-sha2-nistp256" "$OP_TMP/$program.without" ||
        op_fail "$program does not show the local module at all: $(cat "$OP_TMP/$program.without")"
    diff -u "$OP_TMP/$program.without" "$OP_TMP/$program.with" >"$OP_TMP/$program.diff" ||
        op_fail "$program shows something new with the client registered: $(cat "$OP_TMP/$program.diff")"
done

# A program that loads the client by its path hears why.
pkcs11-tool --module "$OP_CLIENT" -L >"$OP_TMP/direct.out" 2>"$OP_TMP/direct.err" && op_fail "pkcs11-tool -L succeeded without a daemon"
lines=$(grep -c '^trv-rpc-client: ' "$OP_TMP/direct.err" || true)
[ "$lines" -eq 1 ] && grep -q '^trv-rpc-client: cannot reach the PKCS #11 daemon at /run/trv-rpc ' "$OP_TMP/direct.err" ||
    op_fail "pkcs11-tool --module, without a daemon: $(cat "$OP_TMP/direct.err")"

# A daemon named in the variable is reported where it cannot be reached,
# whoever loaded the client.
PKCS11_DAEMON_SOCKET=$OP_TMP/empty p11-kit list-modules >"$OP_TMP/configured.out" 2>"$OP_TMP/configured.err" || true
lines=$(grep -c "^trv-rpc-client: cannot reach the PKCS #11 daemon at $OP_TMP/empty: " "$OP_TMP/configured.err" || true)
[ "$lines" -eq 1 ] || op_fail "p11-kit list-modules, a daemon named but absent: $(cat "$OP_TMP/configured.err")"

# The packaged daemon's socket, found with no variable set, by a program
# that names the client and through p11-kit's registration.
op_start daemon "$served" "PKCS11_DAEMON_SOCKET=/run/trv-rpc" -- "$OP_DAEMON" --log=info "$OP_SOFTHSM"
op_wait_for "Listening on: /run/trv-rpc/socket.pkcs11" "$OP_TMP/daemon.out" ||
    op_fail "the daemon does not listen: $(cat "$OP_TMP/daemon.err")"
pkcs11-tool --module "$OP_CLIENT" -L >"$OP_TMP/default.out" 2>&1 || op_fail "pkcs11-tool -L: $(cat "$OP_TMP/default.out")"
grep -q 'token label *: served-token' "$OP_TMP/default.out" || op_fail "pkcs11-tool -L: $(cat "$OP_TMP/default.out")"
timeout 60 p11tool --list-tokens >"$OP_TMP/tokens.out" 2>&1 || op_fail "p11tool --list-tokens: $(cat "$OP_TMP/tokens.out")"
grep -q "^	Label: served-token\$" "$OP_TMP/tokens.out" || op_fail "p11tool --list-tokens: $(cat "$OP_TMP/tokens.out")"
capture "$OP_TMP/keys.out" ssh-keygen -D "$proxy"
[ "$(grep -c '^ecdsa-sha2-nistp256 ' "$OP_TMP/keys.out")" -eq 2 ] ||
    op_fail "ssh-keygen -D, the served key beside the local one: $(cat "$OP_TMP/keys.out")"
op_done
