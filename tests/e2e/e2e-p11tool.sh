#!/usr/bin/env bash
# GnuTLS's p11tool through the client module, compared with p11tool on
# SoftHSM2 directly: tokens, mechanisms, objects, exports, key generation and
# its signing self test.  --provider loads the module itself, without p11-kit;
# the PIN comes from GNUTLS_PIN.
source "$(dirname "$0")/e2e-fixture.sh"
e2e_require p11tool

export GNUTLS_PIN=$E2E_PIN
TOKEN="pkcs11:token=$E2E_TOKEN_LABEL"

p11tool_on() { e2e_bounded p11tool --provider "$E2E_MODULE" --batch "$@"; }

# p11tool names a generated key by the hash of its public key, prints that
# key (exports go to files, compared whole), and numbers objects in the token's order, which for generated ones
# follows random file names: mask ids longer than the fixed ones' single
# byte and the PEM bodies, then sort the blank-line separated object blocks.
e2e_normalise_more() {
    sed -E -e 's/id=(%[0-9a-fA-F]{2}){2,}/id=GENERATED/g' \
        -e 's/^(\s*ID: )([0-9a-f]{2}:)+[0-9a-f]{2}$/\1GENERATED/' \
        -e 's/^Object [0-9]+:$/Object:/' |
        awk '/^-----BEGIN / { print; pem = 1; next }
             /^-----END / { pem = 0 }
             !pem' |
        awk 'BEGIN { RS = "" } { gsub("\n", "\x1f"); print }' |
        LC_ALL=C sort | tr $'\x1f' '\n'
}

# SoftHSM2's C_GetMechanismInfo adds its flags to those already in the
# caller's record instead of setting them, and p11tool reuses one record for
# the whole list: run directly, each mechanism shows its predecessors' flags
# too, while through the client (which fills a fresh record) it shows its
# own.  Only names and key sizes are compared here; the flags are compared
# by the pkcs11-tool and PyKCS11 tests, whose records start zeroed.
list_mechanism_names() {
    p11tool_on --list-mechanisms "$TOKEN" |
        sed -E 's/^(\[0x[0-9a-f]+\] [A-Z0-9_]+( keysize range \([0-9]+, [0-9]+\))?).*/\1/'
}

e2e_begin

e2e_step list-tokens p11tool_on --list-tokens
e2e_step list-token-urls p11tool_on --list-token-urls
e2e_step list-mechanism-names list_mechanism_names
e2e_step list-all-public p11tool_on --list-all "$TOKEN"
e2e_step list-all p11tool_on --login --list-all "$TOKEN"
e2e_step list-privkeys p11tool_on --login --list-privkeys "$TOKEN"
e2e_step info-public-key p11tool_on --info "$TOKEN;object=fixed-rsa;type=public"
e2e_step export-cert p11tool_on --export "$TOKEN;object=fixed-rsa;type=cert" --outfile cert.pem
e2e_same_file cert.pem
e2e_step export-public-key p11tool_on --export-pubkey "$TOKEN;object=fixed-rsa" --outfile pub.pem
e2e_same_file pub.pem
e2e_step generate-rsa p11tool_on --login --generate-privkey=rsa --bits=2048 --label=p11tool-rsa "$TOKEN"
e2e_step generate-ec p11tool_on --login --generate-privkey=ecdsa --curve=secp256r1 --label=p11tool-ec "$TOKEN"
e2e_step list-generated p11tool_on --login --list-all "$TOKEN"
e2e_step test-sign-fixed p11tool_on --login --test-sign "$TOKEN;object=fixed-rsa"
e2e_step test-sign-rsa p11tool_on --login --test-sign "$TOKEN;object=p11tool-rsa"
e2e_step test-sign-ec p11tool_on --login --test-sign "$TOKEN;object=p11tool-ec"
e2e_step delete-generated p11tool_on --login --delete "$TOKEN;object=p11tool-ec"
e2e_step list-after-delete p11tool_on --login --list-all "$TOKEN"

e2e_end
