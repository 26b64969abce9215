#!/usr/bin/env bash
# OpenSC's pkcs11-tool through the client module, compared step by step with
# pkcs11-tool on SoftHSM2 directly: its self test, the slot, mechanism and
# object lists, key generation, signatures, encryption and digests.
source "$(dirname "$0")/e2e-fixture.sh"

p11() { e2e_bounded pkcs11-tool --module "$E2E_MODULE" "$@"; }
p11_user() { p11 --login --pin env:E2E_PIN "$@"; }

# Generated keys differ between the sides: their EC points, and the order in
# which the token lists objects (SoftHSM2 orders them by random file names).
# Each object's block is folded into one line, the lines sorted, unfolded.
e2e_normalise_more() {
    sed -E 's/^(  EC_POINT: +).*/\1EC-POINT/' |
        awk '/^[A-Z][A-Za-z ]* Object;/ { if (block != "") print block; block = $0; next }
             block != "" && /^  / { block = block "\x1f" $0; next }
             { if (block != "") print block; block = ""; print }
             END { if (block != "") print block }' |
        LC_ALL=C sort | tr $'\x1f' '\n'
}

DATA="data the token signs, hashes and encrypts"
AES_IV=000102030405060708090a0b0c0d0e0f

write_data() { printf '%s\n' "$DATA" >data.txt; }

# A public key read from the token in PEM, for openssl.
export_public_key() {
    p11 --read-object --type pubkey --id "$1" -o "pub-$1.der" &&
        openssl pkey -pubin -inform DER -in "pub-$1.der" -out "pub-$1.pem"
}

# The fixed key is the same on both sides and PKCS #1 v1.5 is deterministic:
# both sides' signatures must be identical (checked after the step).
sign_fixed_rsa() {
    write_data &&
        p11_user --sign -m SHA256-RSA-PKCS --id 10 -i data.txt -o fixed-rsa.sig &&
        p11 --verify -m SHA256-RSA-PKCS --id 10 -i data.txt --signature-file fixed-rsa.sig
}

# PSS carries a mechanism parameter; openssl checks the signature too.
sign_generated_rsa_pss() {
    write_data &&
        p11_user --sign -m SHA256-RSA-PKCS-PSS --id 20 -i data.txt -o pss.sig &&
        p11 --verify -m SHA256-RSA-PKCS-PSS --id 20 -i data.txt --signature-file pss.sig &&
        export_public_key 20 &&
        openssl dgst -sha256 -verify pub-20.pem -sigopt rsa_padding_mode:pss \
            -sigopt rsa_pss_saltlen:32 -signature pss.sig data.txt
}

# SoftHSM2 signs EC with the plain ECDSA mechanism over a digest.
sign_generated_ec() {
    write_data &&
        openssl dgst -sha256 -binary -out data.sha256 data.txt &&
        p11_user --sign -m ECDSA --id 21 -f openssl -i data.sha256 -o ec.sig &&
        p11 --verify -m ECDSA --id 21 -f openssl -i data.sha256 --signature-file ec.sig &&
        export_public_key 21 &&
        openssl pkeyutl -verify -pubin -inkey pub-21.pem -sigfile ec.sig -in data.sha256
}

# The fixed key's signature with the bits of one byte inverted, which must
# be refused.  The key is new at every run, and so is the signature: a
# fixed byte written over it would be the byte already there one run in
# 256.
tamper_signature() {
    local byte
    cp fixed-rsa.sig tampered.sig &&
        byte=$(od -An -tu1 -j17 -N1 fixed-rsa.sig) &&
        printf "\\x$(printf %02x $((byte ^ 0xff)))" | dd of=tampered.sig bs=1 seek=17 conv=notrunc status=none &&
        ! cmp -s fixed-rsa.sig tampered.sig
}

# pkcs11-tool reports a bad signature in its output, with status 0.
verify_tampered() {
    local said
    said=$(p11 --verify -m SHA256-RSA-PKCS --id 10 -i data.txt --signature-file tampered.sig) &&
        printf '%s\n' "$said" && [ "$said" = "Invalid signature" ]
}

# openssl encrypts to the generated key (OAEP with SHA-1, which SoftHSM2
# supports); the token decrypts.
decrypt_generated_rsa() {
    write_data &&
        export_public_key 20 &&
        openssl pkeyutl -encrypt -pubin -inkey pub-20.pem -pkeyopt rsa_padding_mode:oaep \
            -in data.txt -out oaep.bin &&
        p11_user --decrypt -m RSA-PKCS-OAEP --hash-algorithm SHA-1 --mgf MGF1-SHA1 --id 20 \
            -i oaep.bin -o oaep.txt &&
        cmp data.txt oaep.txt
}

# The fixed AES key gives both sides the same ciphertext.
crypt_aes() {
    write_data &&
        p11_user --encrypt -m AES-CBC-PAD --id "$1" --iv "$AES_IV" -i data.txt -o "aes-$1.bin" &&
        p11_user --decrypt -m AES-CBC-PAD --id "$1" --iv "$AES_IV" -i "aes-$1.bin" -o "aes-$1.txt" &&
        cmp data.txt "aes-$1.txt"
}

hash_data() {
    write_data &&
        p11 --hash -m SHA256 -i data.txt -o token.sha256 &&
        openssl dgst -sha256 -binary -out openssl.sha256 data.txt &&
        cmp token.sha256 openssl.sha256
}

# The library information is the client's own; the slots and tokens that
# follow are compared with SoftHSM2's.
client_library_info() {
    p11 --show-info >info.txt 2>&1
    grep -q '^Manufacturer *trv-rpc$' info.txt && grep -q '^Library *trv-rpc client (ver ' info.txt
}

random_bytes() {
    p11 --generate-random 64 -o random.bin && [ "$(stat -c %s random.bin)" -eq 64 ]
}

e2e_begin

# --allow-sw: SoftHSM2's mechanisms are all software ones, and without it
# the self test leaves out its signatures.
e2e_step self-test p11_user --test --allow-sw
e2e_run show-info client_library_info
e2e_step list-slots p11 --list-slots
e2e_step list-token-slots p11 --list-token-slots
e2e_step list-mechanisms p11 --list-mechanisms
e2e_step list-objects-public p11 --list-objects
e2e_step list-objects p11_user --list-objects
e2e_step keypairgen-rsa p11_user --keypairgen --key-type rsa:2048 --id 20 --label gen-rsa
e2e_step keypairgen-ec p11_user --keypairgen --key-type EC:prime256v1 --id 21 --label gen-ec
e2e_step keygen-aes p11_user --keygen --key-type AES:32 --id 22 --label gen-aes
e2e_step list-generated-objects p11_user --list-objects
e2e_step sign-fixed-rsa sign_fixed_rsa
e2e_same_file fixed-rsa.sig
e2e_step sign-rsa-pss sign_generated_rsa_pss
e2e_step sign-ec sign_generated_ec
e2e_step tamper-signature tamper_signature
e2e_step verify-tampered verify_tampered
e2e_step decrypt-rsa-oaep decrypt_generated_rsa
e2e_step crypt-fixed-aes crypt_aes 11
e2e_same_file aes-11.bin
e2e_step crypt-generated-aes crypt_aes 22
e2e_step hash hash_data
e2e_step random random_bytes
e2e_step delete-key p11_user --delete-object --type privkey --id 20
e2e_step list-after-delete p11_user --list-objects

e2e_end
