#!/usr/bin/env bash
# OpenSSL with the pkcs11 engine (libp11) through the client module, compared
# with the engine on SoftHSM2 directly: signatures verified by openssl with
# the exported public key, a certificate request, RSA decryption, and ECDSA
# with a key generated on the token.  The engine's configuration names the
# module; the PIN reaches the engine through -passin from the environment.
source "$(dirname "$0")/e2e-fixture.sh"

TOKEN="pkcs11:token=$E2E_TOKEN_LABEL"
DATA="data the engine signs and encrypts"

# openssl with the engine loaded from the side's configuration.
ossl() { OPENSSL_CONF=$PWD/openssl.cnf e2e_bounded openssl "$@"; }

# pkcs11-tool prints the generated EC point.
e2e_normalise_more() { sed -E 's/^(  EC_POINT: +).*/\1EC-POINT/'; }

prepare() {
    e2e_engine_config 0 && printf '%s\n' "$DATA" >data.txt
}

export_public_key() {
    ossl pkey -engine pkcs11 -inform engine -pubin -in "$TOKEN;object=$1;type=public" -out "$1.pem"
}

# PKCS #1 v1.5 with the fixed key: both sides sign byte for byte the same,
# and the exported public key is the one the token was given.
sign_fixed() {
    export_public_key fixed-rsa &&
        openssl pkey -in "$E2E_TMP/keys/rsa.pem" -pubout | cmp - fixed-rsa.pem &&
        ossl dgst -sha256 -engine pkcs11 -keyform engine -passin env:E2E_PIN \
            -sign "$TOKEN;object=fixed-rsa;type=private" -out fixed-rsa.sig data.txt &&
        openssl dgst -sha256 -verify fixed-rsa.pem -signature fixed-rsa.sig data.txt
}

# A certificate request signed on the token; deterministic with the fixed key.
request_certificate() {
    ossl req -new -engine pkcs11 -keyform engine -passin env:E2E_PIN \
        -key "$TOKEN;object=fixed-rsa;type=private" -subj "/CN=$E2E_TOKEN_LABEL request" -out request.pem &&
        openssl req -verify -noout -in request.pem
}

# Keys the engine cannot make: pkcs11-tool makes them through the same
# module.  It logs in, which also checks what the engine left behind: the
# engine ends its process without closing its session, logging out or
# finalising.  Directly, the process's end takes all that away; through the
# daemon the next application must find the token just as fresh, not still
# logged in (pkcs11-tool stops at CKR_USER_ALREADY_LOGGED_IN).
generate_key_pair() {
    e2e_bounded pkcs11-tool --module "$E2E_MODULE" --login --pin env:E2E_PIN \
        --keypairgen --key-type "$1" --id "$2" --label "$3"
}

# openssl encrypts to the generated RSA key, the engine decrypts.
decrypt_generated_rsa() {
    export_public_key gen-rsa &&
        openssl pkeyutl -encrypt -pubin -inkey gen-rsa.pem -in data.txt -out data.enc &&
        ossl pkeyutl -decrypt -engine pkcs11 -keyform engine -passin env:E2E_PIN \
            -inkey "$TOKEN;object=gen-rsa;type=private" -in data.enc -out data.dec &&
        cmp data.txt data.dec
}

sign_generated_ec() {
    export_public_key gen-ec &&
        ossl dgst -sha256 -engine pkcs11 -keyform engine -passin env:E2E_PIN \
            -sign "$TOKEN;object=gen-ec;type=private" -out gen-ec.sig data.txt &&
        openssl dgst -sha256 -verify gen-ec.pem -signature gen-ec.sig data.txt
}

e2e_begin

e2e_step prepare prepare
e2e_step sign-fixed-rsa sign_fixed
e2e_same_file fixed-rsa.pem
e2e_same_file fixed-rsa.sig
e2e_step request-certificate request_certificate
e2e_same_file request.pem
e2e_step generate-rsa generate_key_pair rsa:2048 20 gen-rsa
e2e_step generate-ec generate_key_pair EC:prime256v1 21 gen-ec
e2e_step decrypt-generated-rsa decrypt_generated_rsa
e2e_step sign-generated-ec sign_generated_ec

e2e_end
