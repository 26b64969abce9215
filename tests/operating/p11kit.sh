#!/usr/bin/env bash
# p11-kit's proxy with the client's module file and SoftHSM2's both
# registered, in a configuration of this test's own: p11tool --list-tokens,
# without --provider, shows the daemon's token beside SoftHSM2's own, with
# the token's information unchanged.  As root (for whom p11-kit reads no
# per-user configuration) the system's module directory is replaced in a
# mount namespace of the test; otherwise the user's ~/.config/pkcs11 is.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/operating/operating-lib.sh
source "$here/operating-lib.sh"
op_require p11tool p11-kit

served=$(op_token_store "$OP_TMP/served" served-token)
local_store=$(op_token_store "$OP_TMP/local" local-token)

mkdir "$OP_TMP/run" "$OP_TMP/modules"
op_start daemon "$served" "PKCS11_DAEMON_SOCKET=$OP_TMP/run" -- "$OP_DAEMON" --log=info "$OP_SOFTHSM"
op_wait_for "Listening on: " "$OP_TMP/daemon.out" || op_fail "the daemon does not listen: $(cat "$OP_TMP/daemon.err")"
printf 'module: %s\n' "$OP_SOFTHSM" >"$OP_TMP/modules/softhsm2.module"
sed "s|^module: .*|module: $OP_CLIENT|" "$OP_SOURCE/contrib/trv-rpc-client.module" >"$OP_TMP/modules/trv-rpc-client.module"

# with_modules COMMAND...: runs the command with exactly those two modules
# registered.
with_modules() {
    if [ "$(id -u)" -eq 0 ]; then
        unshare -m bash -c 'mount --bind "$1" /usr/share/p11-kit/modules &&
            mount -t tmpfs none /etc/pkcs11 2>/dev/null || true; shift; exec "$@"' \
            with-modules "$OP_TMP/modules" "$@"
    else
        mkdir -p "$OP_TMP/home/.config/pkcs11"
        ln -sfn "$OP_TMP/modules" "$OP_TMP/home/.config/pkcs11/modules"
        printf 'user-config: only\n' >"$OP_TMP/home/.config/pkcs11/pkcs11.conf"
        HOME=$OP_TMP/home "$@"
    fi
}

export PKCS11_DAEMON_SOCKET=$OP_TMP/run
export "${local_store?}"
with_modules p11-kit list-modules >"$OP_TMP/modules.txt" 2>&1 || op_fail "p11-kit list-modules: $(cat "$OP_TMP/modules.txt")"
grep -q '^trv-rpc-client: ' "$OP_TMP/modules.txt" || op_fail "trv-rpc-client is not registered: $(cat "$OP_TMP/modules.txt")"
grep -q 'library-description: trv-rpc client' "$OP_TMP/modules.txt" ||
    op_fail "the client's own library information: $(cat "$OP_TMP/modules.txt")"
with_modules timeout 60 p11tool --list-tokens >"$OP_TMP/tokens.txt" 2>&1 || op_fail "p11tool --list-tokens: $(cat "$OP_TMP/tokens.txt")"
for label in served-token local-token; do
    grep -q "^	Label: $label\$" "$OP_TMP/tokens.txt" || op_fail "$label is not listed: $(cat "$OP_TMP/tokens.txt")"
done
# The served token is SoftHSM2's, as SoftHSM2 itself describes it.
grep -A3 "Label: served-token" "$OP_TMP/tokens.txt" | grep -q 'Manufacturer: SoftHSM project' ||
    op_fail "the served token's manufacturer: $(cat "$OP_TMP/tokens.txt")"
op_done
