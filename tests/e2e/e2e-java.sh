#!/usr/bin/env bash
# Java's SunPKCS11 provider through the client module: keytool lists the
# token's keys and certificate and signs a certificate request as it does on
# SoftHSM2 directly.  The store password (the user PIN) comes from the
# environment.
source "$(dirname "$0")/e2e-fixture.sh"
e2e_require keytool

# The provider's configuration for the side's module, in its working
# directory.
write_provider_config() {
    printf 'name = trv-e2e\nlibrary = %s\nslotListIndex = 0\n' "$E2E_MODULE" >sunpkcs11.cfg
}

keytool_on() {
    e2e_bounded keytool "$@" -keystore NONE -storetype PKCS11 \
        -providerClass sun.security.pkcs11.SunPKCS11 -providerArg sunpkcs11.cfg \
        -storepass:env E2E_PIN
}

e2e_begin

e2e_step provider-config write_provider_config
e2e_step keytool-list keytool_on -list
e2e_step keytool-list-verbose keytool_on -list -v
e2e_step keytool-list-fixed-rsa keytool_on -list -v -alias fixed-rsa
# A certificate request signs on the token: PKCS #1 v1.5 with the fixed key
# gives both sides the same request.
e2e_step keytool-certreq keytool_on -certreq -alias fixed-rsa -sigalg SHA256withRSA -file request.csr
e2e_same_file request.csr

e2e_end
