/*
 * Creates a small certificate hierarchy on disk and returns the paths of its PEM files. make_pki
 * first makes two self-signed authorities, because each later certificate needs an authority's
 * certificate and key to be signed. For each credential, make picks a key, issue builds and signs
 * the certificate in memory, and the write functions store both. A failure passed to fail throws,
 * and files written before it stay in the directory.
 */
#include "test-pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <stdio.h>
#include <sys/stat.h>

namespace trv_test_pki {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// In seconds, the unit X509_gmtime_adj takes.
const long kDay = 24 * 60 * 60;

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error("test PKI: " + what);
}

Key new_key()
{
    Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!key)
        fail("cannot make a key");
    return key;
}

// The context supplies the certificates that values such as "hash" (the subject's public key) and
// "keyid:always" (the issuer's key identifier) are computed from.
void add_extension(X509 *cert, X509 *issuer, int nid, const std::string &value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext || !X509_add_ext(cert, ext, -1))
        fail("cannot add extension " + value);
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
}

struct Subject {
    std::string cn;
    /* "CA", "serverAuth" or "clientAuth" */
    std::string use;
    std::string sans;
    // Both limits are offsets from the moment of issue; a negative one lies in the past.
    long not_before = -kDay;
    long not_after = 30 * kDay;
};

/* A certificate for `key`, signed by `issuer` with `issuer_key` (itself
 * when `issuer` is null). */
Cert issue(const Subject &s, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuer_key)
{
    // Shared by both authorities, so no two certificates made in one process have the same serial
    // number.
    static long serial = 1;
    Cert cert(X509_new(), X509_free);
    X509 *x = cert.get();
    // The field counts from zero: 2 means version 3, which extensions require.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x), s.not_before);
    X509_gmtime_adj(X509_getm_notAfter(x), s.not_after);
    X509_set_pubkey(x, key);
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(s.cn.c_str()), -1,
                               -1, 0);
    // A self-signed certificate takes its issuer name from itself, so its subject must be filled
    // in before this point.
    X509 *signer = issuer ? issuer : x;
    X509_set_issuer_name(x, X509_get_subject_name(signer));
    // The hash needs the public key set above. In a CA certificate, this identifier is what
    // "keyid:always" later copies into the certificates it signs.
    add_extension(x, signer, NID_subject_key_identifier, "hash");
    if (s.use == "CA") {
        add_extension(x, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(x, signer, NID_authority_key_identifier, "keyid:always");
        add_extension(x, signer, NID_basic_constraints, "CA:FALSE");
        add_extension(x, signer, NID_ext_key_usage, s.use);
    }
    if (!s.sans.empty())
        add_extension(x, signer, NID_subject_alt_name, s.sans);
    // Signing comes last because the signature covers all the fields and extensions; a later
    // change would invalidate it.
    if (!X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256()))
        fail("cannot sign " + s.cn);
    return cert;
}

void write_cert(const std::string &path, X509 *cert)
{
    FILE *f = fopen(path.c_str(), "w");
    if (!f || !PEM_write_X509(f, cert))
        fail("cannot write " + path);
    fclose(f);
}

void write_key(const std::string &path, EVP_PKEY *key)
{
    FILE *f = fopen(path.c_str(), "w");
    if (!f || !PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr))
        fail("cannot write " + path);
    fclose(f);
    chmod(path.c_str(), 0600);
}

// Constructing one generates its key at once; the certificate stays null until make_ca issues it.
struct Authority {
    Key key = new_key();
    Cert cert{nullptr, X509_free};
};

Authority make_ca(const std::string &path, const std::string &cn)
{
    Authority ca;
    // Valid for 365 days, so the authority outlasts the 30-day certificates it signs.
    ca.cert = issue({cn, "CA", "", -kDay, 365 * kDay}, ca.key.get(), nullptr, nullptr);
    write_cert(path, ca.cert.get());
    return ca;
}

Credential make(const std::string &dir, const std::string &name, const Subject &s, const Authority &ca,
                EVP_PKEY *reuse_key = nullptr)
{
    // A reused key is only borrowed: `fresh` stays empty and the caller keeps ownership.
    Key fresh = reuse_key ? Key(nullptr, EVP_PKEY_free) : new_key();
    EVP_PKEY *key = reuse_key ? reuse_key : fresh.get();
    Cert cert = issue(s, key, ca.cert.get(), ca.key.get());
    Credential c{dir + "/" + name + ".pem", dir + "/" + name + ".key"};
    write_cert(c.cert, cert.get());
    write_key(c.key, key);
    return c;
}

} // namespace

Pki make_pki(const std::string &dir)
{
    Pki pki;
    pki.ca = dir + "/ca.pem";
    pki.other_ca = dir + "/other-ca.pem";
    Authority ca = make_ca(pki.ca, "trv-rpc test CA");
    Authority other = make_ca(pki.other_ca, "another CA");
    // Both daemon certificates share this key and validity period, so a test that swaps them
    // changes the names and not the key.
    Key daemon_key = new_key();
    pki.daemon = make(dir, "daemon", {"localhost", "serverAuth", "DNS:localhost,IP:127.0.0.1,IP:::1", -kDay, 30 * kDay}, ca,
                      daemon_key.get());
    pki.daemon_elsewhere =
        make(dir, "daemon-elsewhere", {"elsewhere.example", "serverAuth", "DNS:elsewhere.example", -kDay, 30 * kDay}, ca,
             daemon_key.get());
    pki.client = make(dir, "client", {"client one", "clientAuth", "", -kDay, 30 * kDay}, ca);
    pki.client2 = make(dir, "client2", {"client two", "clientAuth", "", -kDay, 30 * kDay}, ca);
    // The period runs from two days ago to one day ago; the next one starts in a day and ends in
    // two.
    pki.expired = make(dir, "expired", {"expired client", "clientAuth", "", -2 * kDay, -kDay}, ca);
    pki.future = make(dir, "future", {"future client", "clientAuth", "", kDay, 2 * kDay}, ca);
    // Has the same use and period as `client` but the other issuer, so a verifier that trusts only
    // ca.pem finds no chain for it.
    pki.foreign = make(dir, "foreign", {"foreign client", "clientAuth", "", -kDay, 30 * kDay}, other);
    return pki;
}

} // namespace trv_test_pki
