#include "bench-tls-setup.h"

#include "bench-frames.h"
#include "bench-pkcs11.h"

#include <openssl/x509v3.h>

#include <chrono>
#include <cstring>
#include <unistd.h>

namespace trv_bench {

namespace {

using Clock = std::chrono::steady_clock;

/* The client's context and the last session the daemon gave it. */
struct SessionStore {
    SSL_CTX *ctx = nullptr;
    SSL_SESSION *last = nullptr;
};

// Returning 1 tells OpenSSL that the callback keeps the reference, so the store owns it and frees
// the one it replaces. TLS 1.3 tickets follow the handshake: a connection closed without reading
// might never deliver one.
int keep_session(SSL *ssl, SSL_SESSION *session)
{
    SessionStore *store = static_cast<SessionStore *>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    SSL_SESSION_free(store->last);
    store->last = session;
    return 1;
}

struct TlsConnection {
    int fd = -1;
    SSL *ssl = nullptr;
    TlsConnection() = default;
    TlsConnection(const TlsConnection &) = delete;
    TlsConnection &operator=(const TlsConnection &) = delete;
    ~TlsConnection() { end(); }
    // Runs explicitly and again from the destructor; resetting both fields keeps the second run
    // from releasing anything twice.
    void end()
    {
        trv_tls_free(ssl);
        ssl = nullptr;
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

/* Connect, handshake, C_Initialize: true when the daemon answered it. */
bool set_up(const Endpoint &where, SessionStore &store, bool resume, uint64_t appid,
            const std::vector<uint8_t> &hello, TlsConnection *c)
{
    c->fd = connect_to(where);
    c->ssl = trv_tls_new(store.ctx, c->fd, reinterpret_cast<const unsigned char *>(&appid), sizeof(appid));
    if (!c->ssl)
        return false;
    // The session must be set before SSL_connect, which sends the ClientHello that offers it. With
    // none stored, the handshake is a full one.
    if (resume && store.last)
        SSL_set_session(c->ssl, store.last);
    if (SSL_connect(c->ssl) != 1)
        return false;
    // Length prefix and body go out in one write. The prefix is big-endian: a body of 300 bytes
    // gives 00 00 01 2c.
    std::vector<uint8_t> frame(4 + hello.size());
    uint32_t n = (uint32_t)hello.size();
    frame[0] = (uint8_t)(n >> 24);
    frame[1] = (uint8_t)(n >> 16);
    frame[2] = (uint8_t)(n >> 8);
    frame[3] = (uint8_t)n;
    memcpy(frame.data() + 4, hello.data(), hello.size());
    unsigned char head[4];
    size_t written;
    if (SSL_write_ex(c->ssl, frame.data(), frame.size(), &written) != 1 || !trv_tls_read_exact(c->ssl, head, 4))
        return false;
    uint32_t len = (uint32_t)head[0] << 24 | (uint32_t)head[1] << 16 | (uint32_t)head[2] << 8 | head[3];
    std::vector<uint8_t> answer(len);
    return len > 0 && trv_tls_read_exact(c->ssl, answer.data(), len);
}

} // namespace

TlsSetupResult measure_tls_setup(const Endpoint &where, const TrvTlsFiles &client, int count, uint64_t appid)
{
    TlsSetupResult r;
    std::string why;
    SessionStore store;
    store.ctx = trv_tls_context_new(TrvTlsRole::client, client, &why);
    if (!store.ctx)
        throw SetupError("TLS client: " + why);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(store.ctx), "127.0.0.1");
    SSL_CTX_set_app_data(store.ctx, &store);
    // OpenSSL calls the new-session callback on a client only in client cache mode; without the
    // internal store, the callback's reference is the one that keeps a session for reuse.
    SSL_CTX_set_session_cache_mode(store.ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(store.ctx, keep_session);
    std::vector<uint8_t> hello = handshake_request();

    TlsConnection holder;
    if (!set_up(where, store, false, appid, hello, &holder))
        throw SetupError("the tls:// daemon refused the benchmark's connection");
    std::vector<double> full, resumed;
    // Even turns are full, odd ones resume: a count of 3 gives full at 0, 2, 4 and resumed at 1,
    // 3, 5.
    for (int i = 0; i < 2 * count; ++i) {
        bool resume = i % 2 == 1;
        TlsConnection c;
        Clock::time_point start = Clock::now();
        bool ok = set_up(where, store, resume, appid, hello, &c);
        double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        // Must be asked before end() frees the SSL object.
        bool reused = ok && SSL_session_reused(c.ssl);
        c.end();
        if (!ok) {
            r.failures++;
            continue;
        }
        if (resume && !reused)
            r.not_resumed++;
        (resume ? resumed : full).push_back(us);
    }
    r.full = summarize(full);
    r.resumed = summarize(resumed);
    SSL_SESSION_free(store.last);
    SSL_CTX_free(store.ctx);
    return r;
}

} // namespace trv_bench
