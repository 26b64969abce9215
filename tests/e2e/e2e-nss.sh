#!/usr/bin/env bash
# NSS's tools through the client module, compared with the same tools on
# SoftHSM2 directly: the module registered in a fresh NSS database with
# modutil, the token's keys and certificates listed with certutil, the fixed
# certificate read back, and a certificate request signed with the fixed key
# on the token.  certutil reads the PIN from a file.
source "$(dirname "$0")/e2e-fixture.sh"
e2e_require certutil modutil

TOKEN=$E2E_TOKEN_LABEL
# The nickname NSS gives the fixed certificate on the token.
NICK=$TOKEN:fixed-rsa

# A fresh database in the side's working directory, with the side's module.
register() {
    mkdir db &&
        e2e_bounded certutil -N -d sql:db --empty-password &&
        e2e_bounded modutil -force -add e2e -libfile "$E2E_MODULE" -dbdir sql:db &&
        printf '%s\n' "$E2E_PIN" >pin.txt
}

# The client module reports library information of its own (so that p11-kit
# tells it from SoftHSM2); its slots and tokens are SoftHSM2's.
e2e_normalise_more() {
    awk '/^  Slot: / { slots = 1 }
         !slots && /^(Manufacturer|Description|Library Version): / { next }
         { print }'
}

list_module() { e2e_bounded modutil -list e2e -dbdir sql:db; }
list_keys() { e2e_bounded certutil -K -d sql:db -h "$TOKEN" -f pin.txt; }
list_certs() { e2e_bounded certutil -L -d sql:db -h "$TOKEN" -f pin.txt; }

# The certificate as the token was given it.
read_cert() {
    e2e_bounded certutil -L -d sql:db -h "$TOKEN" -f pin.txt -n "$NICK" -r >cert.der &&
        cmp cert.der "$E2E_TMP/keys/rsa-cert.der"
}

# PKCS #1 v1.5 with the fixed key (named by its CKA_ID): the same request,
# byte for byte, on both sides, and openssl finds its signature good.
request() {
    e2e_bounded certutil -R -d sql:db -h "$TOKEN" -k 10 -s "CN=$TOKEN request" -f pin.txt -o request.der &&
        openssl req -inform DER -in request.der -verify -noout
}

e2e_begin

e2e_step register register
e2e_step list-module list_module
e2e_step list-keys list_keys
e2e_step list-certs list_certs
e2e_step read-cert read_cert
e2e_same_file cert.der
e2e_step request request
e2e_same_file request.der

e2e_end
