/*
 * Certificates for the TLS tests, made at run time with OpenSSL: a CA and
 * what it signs (the daemon's certificate for localhost, 127.0.0.1 and
 * ::1, one for another host name, two clients, an expired client and one
 * not valid yet), and a second CA with a client of its own.  Keys are
 * ECDSA P-256, unencrypted PEM, readable by their owner only.
 */
#ifndef TRV_TEST_PKI_H
#define TRV_TEST_PKI_H

#include <string>

namespace trv_test_pki {

struct Credential {
    std::string cert;
    std::string key;
};

struct Pki {
    std::string ca;
    std::string other_ca;
    Credential daemon;
    /* The daemon's key with a certificate for "elsewhere.example" only. */
    Credential daemon_elsewhere;
    Credential client;  /* CN=client one */
    Credential client2; /* CN=client two */
    Credential expired;
    Credential future;
    /* A client certificate signed by the second CA. */
    Credential foreign;
};

/* Makes every file in `dir`, which exists; throws std::runtime_error. */
Pki make_pki(const std::string &dir);

} // namespace trv_test_pki

#endif
