#!/usr/bin/env bash
# Token selection on SoftHSM2 with two tokens (and its free slot), seen
# through the client module by pkcs11-tool: only the chosen token's slot is
# listed, the other slots' ids are invalid for slot calls and sessions,
# and two URIs serve two tokens.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/operating/operating-lib.sh
source "$here/operating-lib.sh"

store=$(op_token_store "$OP_TMP/store" alpha beta)
export "${store?}"
# The slot ids as SoftHSM2 gives them, the free slot included.
direct=$(pkcs11-tool --module "$OP_SOFTHSM" -L 2>&1)
slot_of() {
    awk -v want="$1" '/^Slot [0-9]+ \(0x[0-9a-f]+\)/ { id = $3; gsub(/[()]/, "", id) }
        /token label/ { sub(/^ *token label *: */, ""); if ($0 == want) print id }' <<<"$direct"
}
alpha=$(slot_of alpha)
beta=$(slot_of beta)
free=$(awk '/^Slot [0-9]+ \(0x[0-9a-f]+\)/ { id = $3; gsub(/[()]/, "", id) }
    /token state: *uninitialized/ { print id }' <<<"$direct" | head -1)
[ -n "$alpha" ] && [ -n "$beta" ] && [ -n "$free" ] || op_fail "SoftHSM2's slots: $direct"

# serve NAME URIS: the daemon serving the store with PKCS11_DAEMON_TOKEN.
serve() {
    mkdir -p "$OP_TMP/$1"
    op_start "$1" "PKCS11_DAEMON_SOCKET=$OP_TMP/$1" "PKCS11_DAEMON_TOKEN=$2" -- "$OP_DAEMON" --log=info "$OP_SOFTHSM"
    op_wait_for "Listening on: " "$OP_TMP/$1.out" || op_fail "$1: the daemon does not listen: $(cat "$OP_TMP/$1.err")"
    export PKCS11_DAEMON_SOCKET=$OP_TMP/$1
}
tool() {
    timeout 30 pkcs11-tool --module "$OP_CLIENT" "$@" 2>&1
}

serve one 'pkcs11:token=alpha'
listed=$(tool -L)
grep -q 'token label *: alpha' <<<"$listed" || op_fail "alpha is not listed: $listed"
grep -Eq 'beta|uninitialized' <<<"$listed" && op_fail "a hidden slot is listed: $listed"
[ "$(grep -c '^Slot' <<<"$listed")" = 1 ] || op_fail "not one slot: $listed"
tool --slot "$alpha" --list-mechanisms | grep -q 'ECDSA' || op_fail "alpha's mechanisms"
export PIN=1234
tool --slot "$alpha" --login --pin env:PIN -O >/dev/null || op_fail "a session on alpha"
for hidden in "$beta" "$free"; do
    for args in "--list-mechanisms" "--login --pin env:PIN -O" "-O"; do
        # shellcheck disable=SC2086
        out=$(tool --slot "$hidden" $args) && op_fail "slot $hidden, $args: not refused: $out"
        grep -q 'rv = CKR_SLOT_ID_INVALID (0x3)' <<<"$out" ||
            op_fail "slot $hidden, $args: $out"
    done
done
out=$(tool --token-label beta -O) && op_fail "beta reached by its label: $out"

serve two 'pkcs11:token=alpha pkcs11:token=beta'
listed=$(tool -L)
for label in alpha beta; do
    grep -q "token label *: $label" <<<"$listed" || op_fail "two URIs: $label is not listed: $listed"
done
[ "$(grep -c '^Slot' <<<"$listed")" = 2 ] || op_fail "two URIs: not two slots: $listed"

# SoftHSM2 without its configuration: the return value's name, and a hint
# that names the variable and who runs the daemon.
mkdir -p "$OP_TMP/noconf"
rc=0
SOFTHSM2_CONF=$OP_TMP/noconf/softhsm2.conf PKCS11_DAEMON_SOCKET=$OP_TMP/noconf \
    timeout 30 "$OP_DAEMON" "$OP_SOFTHSM" >"$OP_TMP/noconf.out" 2>"$OP_TMP/noconf.err" || rc=$?
[ "$rc" = 1 ] || op_fail "SoftHSM2 without its configuration: status $rc: $(cat "$OP_TMP/noconf.err")"
grep -qx "couldn't initialize module: $OP_SOFTHSM: 0x00000005 (CKR_GENERAL_ERROR)" "$OP_TMP/noconf.err" ||
    op_fail "SoftHSM2 without its configuration: $(cat "$OP_TMP/noconf.err")"
grep -q "^hint: SoftHSM2 reads SOFTHSM2_CONF .* by uid $(id -u), who runs the daemon\$" "$OP_TMP/noconf.err" ||
    op_fail "SoftHSM2 without its configuration, the hint: $(cat "$OP_TMP/noconf.err")"
op_done
