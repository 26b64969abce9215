#!/usr/bin/env bash
# pkcs11-dump through the client module, compared with pkcs11-dump on
# SoftHSM2 directly: the slot list, and every object of the token with every
# attribute it has, the template-valued ones (CKA_WRAP_TEMPLATE,
# CKA_UNWRAP_TEMPLATE) included.  The library information is the client's
# own.  pkcs11-dump reads the PIN from its standard input when given "-".
source "$(dirname "$0")/e2e-fixture.sh"
e2e_require pkcs11-dump

# ACTION [ARGS...] on the side's module.
dump_on() {
    local action=$1
    shift
    e2e_bounded pkcs11-dump "$action" "$E2E_MODULE" "$@"
}

# The slot of the served token: the twin is a copy, so its slot id is the
# same on both sides.
token_slot() {
    SOFTHSM2_CONF=$E2E_TWIN_CONF pkcs11-tool --module "$E2E_SOFTHSM" --list-slots |
        sed -n -E "s/^Slot [0-9]+ \((0x[0-9a-f]+)\).*/\1/;t slot;/token label *: $E2E_TOKEN_LABEL\$/{x;p;q};d;:slot;h"
}

dump_objects() { printf '%s\n' "$E2E_PIN" | dump_on dump "$SLOT" -; }

# The token lists its objects in the order of their random file names: each
# object's block is folded into one line, the lines sorted, unfolded.  The
# token's clock is masked.
e2e_normalise_more() {
    sed -E 's/^( +utcTime: ).*/\1TIME/' |
        awk '/^Object [0-9]+$/ { if (block != "") print block; block = "Object"; next }
             block != "" { block = block "\x1f" $0; next }
             { print }
             END { if (block != "") print block }' |
        LC_ALL=C sort | tr $'\x1f' '\n'
}

e2e_begin
SLOT=$(printf '%d' "$(token_slot)")
[ -n "$SLOT" ] || { echo "$E2E_NAME: no slot holds the token $E2E_TOKEN_LABEL" >&2; exit 1; }

client_library_info() { dump_on info | grep -q '^ *manufacturerID: trv-rpc *$'; }

e2e_run info client_library_info
e2e_step slotlist dump_on slotlist
e2e_step dump dump_objects
if ! grep -q 'CKA_WRAP_TEMPLATE' "$E2E_TMP/client/dump.stdout"; then
    e2e_fail "dump: no CKA_WRAP_TEMPLATE through the client"
fi

e2e_end
