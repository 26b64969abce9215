/*
 * Builds a TLS context from the files the environment names and keeps it in `kept` while host and
 * files stay the same. client_tls_create returns or replaces that set-up under kept_mu;
 * client_tls_connect makes an SSL from it, offers the saved session and runs the handshake.
 * Tickets from the daemon reach keep_session, which stores them in the ClientTls for the next
 * connect, under that object's own mutex.
 */
#include "client-tls.h"

#include "tls-common.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <stdlib.h>
#include <sys/stat.h>

namespace trv_client {

namespace {

/* A new session ticket from the daemon: kept for the next connection in
 * place of the one before. */
int keep_session(SSL *ssl, SSL_SESSION *session)
{
    // The raw pointer make_tls stored in the context: the ClientTls must outlive every SSL that
    // can still receive a ticket.
    ClientTls *tls = static_cast<ClientTls *>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    SSL_SESSION *old;
    {
        std::lock_guard<std::mutex> lock(tls->mu);
        old = tls->session;
        tls->session = session;
    }
    SSL_SESSION_free(old);
    // 1 tells OpenSSL that the callback keeps the reference to `session`; with 0 OpenSSL would
    // free it while tls->session still points there.
    return 1;
}

std::string from_env(const char *name)
{
    const char *value = secure_getenv(name);
    return value ? value : "";
}

/* The daemon's certificate must name the host the address gives: its
 * DNS name, or its IP address. */
bool expect_name(SSL_CTX *ctx, const DaemonAddress &address, std::string *server_name)
{
    X509_VERIFY_PARAM *param = SSL_CTX_get0_param(ctx);
    // A non-zero addr_len marks a numeric address. server_name then stays empty, and
    // client_tls_connect sends no SNI.
    if (address.addr_len)
        return X509_VERIFY_PARAM_set1_ip_asc(param, address.host.c_str()) == 1;
    *server_name = address.host;
    return X509_VERIFY_PARAM_set1_host(param, address.host.c_str(), 0) == 1;
}

/* What tells a file's content changed: a new file in its place, or the
 * same one rewritten. */
struct FileStamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime = {};
    struct timespec ctime = {};

    bool operator==(const FileStamp &o) const
    {
        // ctime catches a rewrite that keeps the size and puts the old mtime back.
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
               mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
               ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

FileStamp stamp_of(const std::string &path)
{
    FileStamp f;
    struct stat st;
    // An unset path and a file that cannot be examined give the same default stamp, so a file that
    // appears later compares as changed.
    if (path.empty() || stat(path.c_str(), &st) != 0)
        return f;
    f.exists = true;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.size = st.st_size;
    f.mtime = st.st_mtim;
    f.ctime = st.st_ctim;
    return f;
}

/* The set-up of an earlier C_Initialize, and what it was made from. */
struct KeptTls {
    TrvTlsFiles files;
    FileStamp cert, key, ca;
    std::string host;
    bool numeric = false;
    // Shared, so that a caller still holding this set-up keeps it alive after `kept` is replaced
    // or forgotten.
    std::shared_ptr<ClientTls> tls;

    bool made_from(const TrvTlsFiles &f, const DaemonAddress &address) const
    {
        return files.cert == f.cert && files.key == f.key && files.ca == f.ca && host == address.host &&
               numeric == (address.addr_len != 0) && cert == stamp_of(f.cert) && key == stamp_of(f.key) &&
               ca == stamp_of(f.ca);
    }
};

std::mutex kept_mu;
KeptTls *kept = nullptr;

std::shared_ptr<ClientTls> make_tls(const DaemonAddress &address, const TrvTlsFiles &files, std::string *why)
{
    std::shared_ptr<ClientTls> tls = std::make_shared<ClientTls>();
    tls->ctx = trv_tls_context_new(TrvTlsRole::client, files, why);
    if (!tls->ctx)
        return nullptr;
    if (!expect_name(tls->ctx, address, &tls->server_name)) {
        *why = "cannot check the daemon's certificate against " + address.host;
        return nullptr;
    }
    SSL_CTX_set_app_data(tls->ctx, tls.get());
    // Sessions go only to keep_session; the context stores none itself.
    SSL_CTX_set_session_cache_mode(tls->ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(tls->ctx, keep_session);
    // A peer that closes without a close_notify reads as an ordinary end of the stream, not as a
    // protocol error.
    SSL_CTX_set_options(tls->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    return tls;
}

} // namespace

ClientTls::~ClientTls()
{
    // Both calls accept null, so a ClientTls that make_tls gave up on halfway is released here
    // too.
    SSL_SESSION_free(session);
    SSL_CTX_free(ctx);
}

std::shared_ptr<ClientTls> client_tls_create(const DaemonAddress &address, std::string *why)
{
    TrvTlsFiles files{from_env("PKCS11_DAEMON_TLS_CERT"), from_env("PKCS11_DAEMON_TLS_KEY"),
                      from_env("PKCS11_DAEMON_TLS_CA")};
    if (files.cert.empty() && !files.key.empty()) {
        *why = "PKCS11_DAEMON_TLS_KEY is set without PKCS11_DAEMON_TLS_CERT";
        return nullptr;
    }
    // Held through the whole build, so that two threads arriving together end up with one set-up.
    std::lock_guard<std::mutex> lock(kept_mu);
    if (kept && kept->made_from(files, address))
        return kept->tls;
    /* The files are looked at before they are read: a change while they
     * are read shows at the next C_Initialize. */
    std::unique_ptr<KeptTls> made(new (std::nothrow) KeptTls);
    if (!made) {
        *why = "out of memory";
        return nullptr;
    }
    made->files = files;
    made->cert = stamp_of(files.cert);
    made->key = stamp_of(files.key);
    made->ca = stamp_of(files.ca);
    made->host = address.host;
    made->numeric = address.addr_len != 0;
    made->tls = make_tls(address, files, why);
    // `kept` is untouched so far: a failed build leaves the earlier set-up in place.
    if (!made->tls)
        return nullptr;
    delete kept;
    kept = made.release();
    return kept->tls;
}

void client_tls_forget()
{
    std::lock_guard<std::mutex> lock(kept_mu);
    delete kept;
    kept = nullptr;
}

SSL *client_tls_connect(ClientTls &tls, int fd, uint64_t appid, std::string *why)
{
    SSL *ssl = trv_tls_new(tls.ctx, fd, reinterpret_cast<const unsigned char *>(&appid), sizeof(appid));
    if (!ssl) {
        *why = "out of memory";
        return nullptr;
    }
    if (!tls.server_name.empty())
        SSL_set_tlsext_host_name(ssl, tls.server_name.c_str());
    {
        std::lock_guard<std::mutex> lock(tls.mu);
        // SSL_set_session takes its own reference, so keep_session may free this session once the
        // lock is released.
        if (tls.session && SSL_SESSION_is_resumable(tls.session))
            SSL_set_session(ssl, tls.session);
    }
    // The error queue belongs to the thread: an entry left by earlier work would be taken for this
    // handshake's failure.
    trv_tls_clear_errors();
    int rc = SSL_connect(ssl);
    if (rc == 1)
        return ssl;
    if (trv_tls_peer_speaks_no_tls()) {
        ERR_clear_error();
        *why = "it does not speak TLS at this address (is it a tcp:// one?)";
    } else if (SSL_get_verify_result(ssl) != X509_V_OK) {
        *why = "its certificate is not accepted: " + trv_tls_failure(ssl, rc);
    } else {
        *why = "the TLS handshake failed: " + trv_tls_failure(ssl, rc);
    }
    // Freed only after the message is built, because trv_tls_failure still reads from `ssl`.
    SSL_free(ssl);
    return nullptr;
}

bool client_tls_refused(std::string *why)
{
    // Reads what the failed exchange left in this thread's queue, so it must run on the same
    // thread before the queue is cleared. When the queue is empty, `why` stays as it was.
    unsigned long e = ERR_peek_last_error();
    if (!e)
        return false;
    const char *reason = ERR_reason_error_string(e);
    *why = std::string("it refused this client: ") + (reason ? reason : "a TLS alert");
    ERR_clear_error();
    return true;
}

} // namespace trv_client
