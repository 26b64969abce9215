/* tls:// for the wire client: the credentials, the session kept for the
 * next connection, the handshake after the application id, and bounded
 * TLS transfers on a non-blocking socket. */
#include "trv-wire.h"
#include "tls-common.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <fcntl.h>
#include <poll.h>

namespace trv_wire {

namespace {

using Clock = std::chrono::steady_clock;

// Puts TLS on the wire client's socket and moves bytes over it within a deadline. A TlsClient
// holds the SSL_CTX and the latest session; open_tls() connects first, then handshakes on the same
// descriptor, offering that session when resuming is on. The handshake makes the socket
// non-blocking, and sending and receiving rely on that: a call that cannot finish goes to
// wait_for() and is then repeated. The context's callbacks reach the TlsClient by a raw pointer,
// so it must stay in place while connections use it.
std::string numeric_host(const std::string &address)
{
    std::string rest = address.rfind("tls://", 0) == 0 ? address.substr(6) : address;
    std::string host = rest.substr(0, rest.rfind(':'));
    if (host.size() > 2 && host.front() == '[')
        host = host.substr(1, host.size() - 2);
    return host;
}

/* Waits for what OpenSSL asked for; false at the timeout. */
bool wait_for(int fd, SSL *ssl, int ret, Clock::time_point deadline)
{
    int err = SSL_get_error(ssl, ret);
    // Only a wait for the socket is worth repeating; other errors go back to the caller at once.
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
        return false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, (short)(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        int n = poll(&p, 1, (int)left);
        // Zero is a poll timeout, after which the loop finds no time left; other results send the
        // caller back to its OpenSSL call.
        if (n != 0)
            return true;
    }
}

} // namespace

TlsClient::TlsClient(const std::string &cert, const std::string &key, const std::string &ca)
{
    ctx_ = trv_tls_context_new(TrvTlsRole::client, TrvTlsFiles{cert, key, ca}, &error_);
    if (!ctx_)
        return;
    SSL_CTX_set_app_data(ctx_, this);
    // With the internal store off, keep_session() is the only place a new session is kept.
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx_, keep_session);
    // A peer that closes without close_notify then reads as an ordinary end, for which
    // tls_recv_some() returns 0.
    SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
}

TlsClient::~TlsClient()
{
    // Both calls accept null, so this also works when no context was made.
    SSL_SESSION_free(session_);
    SSL_CTX_free(ctx_);
}

void TlsClient::keep_key_log()
{
    SSL_CTX_set_keylog_callback(ctx_, [](const SSL *ssl, const char *line) {
        static_cast<TlsClient *>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)))->key_log_.push_back(line);
    });
}

bool TlsClient::only_suite(const std::string &name)
{
    return SSL_CTX_set_ciphersuites(ctx_, name.c_str()) == 1;
}

int TlsClient::keep_session(SSL *ssl, SSL_SESSION *session)
{
    TlsClient *self = static_cast<TlsClient *>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    SSL_SESSION_free(self->session_);
    self->session_ = session;
    // Returning 1 tells OpenSSL that the callback keeps the reference, which is why the earlier
    // session is freed above and the last one in the destructor.
    return 1;
}

bool Connection::open_tls(const std::string &address, uint64_t appid, TlsClient &tls, int timeout_ms)
{
    std::string plain = address.rfind("tls://", 0) == 0 ? address.substr(6) : address;
    if (!tls.ok())
        return fail("TLS credentials: " + tls.error());
    return open(plain, appid, timeout_ms) && tls_handshake(tls, numeric_host(plain), timeout_ms);
}

bool Connection::tls_handshake(TlsClient &tls, const std::string &host, int timeout_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    ssl_ = trv_tls_new(tls.ctx_, fd_, nullptr, 0);
    if (!ssl_)
        return fail("TLS: out of memory");
    // The expected address and the session to resume must both be set before SSL_connect, which
    // uses them in the handshake.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
    if (tls.resume_ && tls.session_)
        SSL_set_session(ssl_, tls.session_);
    // On a blocking socket SSL_connect could sit past the deadline instead of asking to be called
    // again.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    for (;;) {
        int rc = SSL_connect(ssl_);
        if (rc == 1)
            return true;
        if (!wait_for(fd_, ssl_, rc, deadline)) {
            // The reason is read from ssl_ before the connection is closed.
            std::string why = "TLS handshake: " + trv_tls_failure(ssl_, rc);
            close();
            return fail(why);
        }
    }
}

bool Connection::tls_resumed() const
{
    return ssl_ && SSL_session_reused(ssl_);
}

std::string Connection::tls_suite() const
{
    const SSL_CIPHER *cipher = ssl_ ? SSL_get_current_cipher(ssl_) : nullptr;
    return cipher ? SSL_CIPHER_get_name(cipher) : "";
}

bool Connection::tls_update_keys(bool ask_peer)
{
    if (!ssl_)
        return fail("TLS: not a TLS connection");
    SSL_set_msg_callback_arg(ssl_, this);
    // Counts only incoming KeyUpdate messages: write_p is 0 for received ones, and a handshake
    // message's first byte is its type.
    SSL_set_msg_callback(ssl_, [](int write_p, int, int type, const void *buf, size_t len, SSL *, void *arg) {
        if (!write_p && type == SSL3_RT_HANDSHAKE && len > 0 && static_cast<const uint8_t *>(buf)[0] == SSL3_MT_KEY_UPDATE)
            static_cast<Connection *>(arg)->key_updates_received_++;
    });
    // This only schedules the update; the message goes out with a later write.
    if (SSL_key_update(ssl_, ask_peer ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED) != 1)
        return fail("TLS key update: " + trv_tls_failure(ssl_, 0));
    return true;
}

bool Connection::tls_send(const Bytes &bytes)
{
    auto deadline = Clock::now() + std::chrono::seconds(10);
    size_t done = 0;
    while (done < bytes.size()) {
        size_t n = 0;
        // After a wait, done is unchanged, so the call is repeated with the same arguments, as
        // OpenSSL requires of a retried write.
        int rc = SSL_write_ex(ssl_, bytes.data() + done, bytes.size() - done, &n);
        if (rc == 1) {
            done += n;
            continue;
        }
        if (!wait_for(fd_, ssl_, rc, deadline))
            return fail("TLS send: " + trv_tls_failure(ssl_, rc));
    }
    return true;
}

int Connection::tls_recv_some(Bytes *out, size_t max, int timeout_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t at = out->size();
    // Room for max bytes is added behind what out already holds; each way out of the loop cuts it
    // back to what was read.
    out->resize(at + max);
    for (;;) {
        size_t n = 0;
        int rc = SSL_read_ex(ssl_, out->data() + at, max, &n);
        if (rc == 1) {
            out->resize(at + n);
            return (int)n;
        }
        // Kept for the message below, which tells a timeout from a TLS failure.
        int err = SSL_get_error(ssl_, rc);
        if (err == SSL_ERROR_ZERO_RETURN) {
            out->resize(at);
            ERR_clear_error();
            return 0;
        }
        if (!wait_for(fd_, ssl_, rc, deadline)) {
            out->resize(at);
            bool timed_out = err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
            fail(timed_out ? "receive: timed out" : "TLS receive: " + trv_tls_failure(ssl_, rc));
            return -1;
        }
    }
}

void Connection::tls_free()
{
    trv_tls_free(ssl_);
    ssl_ = nullptr;
}

} // namespace trv_wire
