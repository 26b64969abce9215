#include "tls-common.h"

#include <poll.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <errno.h>
#include <new>
#include <string.h>
#include <sys/socket.h>

namespace {

/* ------------------------------------------------------------ the BIO */

struct SocketBio {
    int fd;
    bool eof;
    /* Bytes still to go before the first TLS byte. */
    unsigned char prefix[16];
    size_t prefix_len;
    /* Reads do not block: set while a wait spins. */
    bool dontwait;
    /* How long a write waits for the peer to take more (-1: no bound),
     * and whether the last write gave up for that. */
    int stall_ms;
    bool stalled;
};

SocketBio *socket_of(BIO *b)
{
    return static_cast<SocketBio *>(BIO_get_data(b));
}

/* sendmsg with MSG_NOSIGNAL: a peer that has gone fails the write with
 * EPIPE instead of raising SIGPIPE.  A receive or send that the socket's
 * time-out ended (EAGAIN) is a retry to OpenSSL, which the callers take for
 * the failure it is on a blocking socket. */
ssize_t send_with_prefix(SocketBio *s, const char *data, size_t len)
{
    struct iovec iov[2];
    int n = 0;
    if (s->prefix_len)
        iov[n++] = {s->prefix, s->prefix_len};
    iov[n++] = {const_cast<char *>(data), len};
    struct msghdr mh = {};
    mh.msg_iov = iov;
    mh.msg_iovlen = (size_t)n;
    int flags = MSG_NOSIGNAL | (s->stall_ms >= 0 ? MSG_DONTWAIT : 0);
    for (;;) {
        ssize_t w = sendmsg(s->fd, &mh, flags);
        if (w >= 0)
            return w;
        if (errno == EINTR)
            continue;
        if (s->stall_ms < 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return w;
        /* A peer that reads nothing for the bound is given up. */
        struct pollfd p = {s->fd, POLLOUT, 0};
        int ready;
        do {
            ready = poll(&p, 1, s->stall_ms);
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) {
            s->stalled = true;
            errno = ETIMEDOUT;
            return -1;
        }
        if (ready < 0)
            return -1;
    }
}

int bio_write(BIO *b, const char *data, size_t len, size_t *written)
{
    SocketBio *s = socket_of(b);
    BIO_clear_retry_flags(b);
    for (;;) {
        ssize_t w = send_with_prefix(s, data, len);
        if (w < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                BIO_set_retry_write(b);
            return 0;
        }
        size_t sent = (size_t)w;
        // Part of the prefix went: the rest moves to the front and is sent again with the data.
        // With a prefix of 10 and 4 taken, 6 stay; if the next send takes 50, 44 of them are data.
        if (sent < s->prefix_len) {
            memmove(s->prefix, s->prefix + sent, s->prefix_len - sent);
            s->prefix_len -= sent;
            continue;
        }
        sent -= s->prefix_len;
        s->prefix_len = 0;
        // Just the prefix went out. Going round again keeps success from being reported with no
        // data byte written; prefix_len is 0 by now, so the prefix is not repeated.
        if (sent == 0 && len > 0)
            continue;
        *written = sent;
        return 1;
    }
}

int bio_read(BIO *b, char *data, size_t len, size_t *got)
{
    SocketBio *s = socket_of(b);
    BIO_clear_retry_flags(b);
    ssize_t r;
    do {
        r = recv(s->fd, data, len, s->dontwait ? MSG_DONTWAIT : 0);
    } while (r < 0 && errno == EINTR);
    if (r > 0) {
        *got = (size_t)r;
        return 1;
    }
    // Neither the end nor a hard error sets a retry flag, which is how OpenSSL tells them from a
    // time-out.
    if (r == 0)
        s->eof = true;
    else if (errno == EAGAIN || errno == EWOULDBLOCK)
        BIO_set_retry_read(b);
    return 0;
}

long bio_ctrl(BIO *b, int cmd, long, void *)
{
    switch (cmd) {
    case BIO_CTRL_FLUSH:
        // Nothing is buffered here, but OpenSSL flushes during the handshake and takes 0 for a
        // failure.
        return 1;
    case BIO_CTRL_EOF:
        return socket_of(b)->eof ? 1 : 0;
    case BIO_C_GET_FD:
        return socket_of(b)->fd;
    default:
        return 0;
    }
}

// Frees the state but leaves the descriptor open: closing it stays with the caller of trv_tls_new.
int bio_destroy(BIO *b)
{
    delete socket_of(b);
    BIO_set_data(b, nullptr);
    return 1;
}

const BIO_METHOD *socket_method()
{
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "trv-rpc socket");
        if (m) {
            BIO_meth_set_write_ex(m, bio_write);
            BIO_meth_set_read_ex(m, bio_read);
            BIO_meth_set_ctrl(m, bio_ctrl);
            BIO_meth_set_destroy(m, bio_destroy);
        }
        return m;
    }();
    return method;
}

/* ------------------------------------------------------------ context */

/* OpenSSL's reason for the last failure, and the queue cleared. */
std::string openssl_reason()
{
    unsigned long e = ERR_peek_last_error();
    std::string text;
    if (e) {
        const char *reason = ERR_reason_error_string(e);
        if (reason) {
            text = reason;
        } else {
            char buf[256];
            ERR_error_string_n(e, buf, sizeof(buf));
            text = buf;
        }
    }
    ERR_clear_error();
    return text.empty() ? "unknown error" : text;
}

/* A key file must never make the daemon or an application wait for a
 * passphrase on a terminal: an encrypted key is refused. */
int no_passphrase(char *, int, int, void *)
{
    return -1;
}

bool load_files(SSL_CTX *ctx, TrvTlsRole role, const TrvTlsFiles &files, std::string *why)
{
    // Only a client may do without a CA file and fall back on the system's default certificates; a
    // server must name the CA its clients are checked against.
    if (!files.ca.empty()) {
        if (SSL_CTX_load_verify_locations(ctx, files.ca.c_str(), nullptr) != 1) {
            *why = files.ca + ": " + openssl_reason();
            return false;
        }
    } else if (role == TrvTlsRole::server || SSL_CTX_set_default_verify_paths(ctx) != 1) {
        *why = "no CA file for the peer's certificate";
        return false;
    }
    if (files.cert.empty()) {
        // A client may connect without a certificate, though a server context from
        // trv_tls_context_new then fails the handshake.
        if (role == TrvTlsRole::client)
            return true;
        *why = "no certificate file";
        return false;
    }
    const std::string &key = files.key.empty() ? files.cert : files.key;
    SSL_CTX_set_default_passwd_cb(ctx, no_passphrase);
    if (SSL_CTX_use_certificate_chain_file(ctx, files.cert.c_str()) != 1) {
        *why = files.cert + ": " + openssl_reason();
        return false;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        unsigned long e = ERR_peek_last_error();
        bool mismatch = ERR_GET_LIB(e) == ERR_LIB_X509 && ERR_GET_REASON(e) == X509_R_KEY_VALUES_MISMATCH;
        std::string reason = openssl_reason();
        *why = key + ": " +
               (mismatch ? "the key does not belong to the certificate " + files.cert
                         : reason + " (an unencrypted PEM key is needed)");
        return false;
    }
    return true;
}

bool write_all(SSL *ssl, const unsigned char *data, size_t len)
{
    size_t done;
    // Partial writes are not enabled on the context, so a successful SSL_write_ex has taken all of
    // len. A length of 0 succeeds without a call.
    return len == 0 || (SSL_write_ex(ssl, data, len, &done) == 1 && done == len);
}

bool write_pieces(SSL *ssl, const struct iovec *iov, int count, unsigned char *scratch)
{
    size_t used = 0;
    for (int i = 0; i < count; ++i) {
        const unsigned char *at = static_cast<const unsigned char *>(iov[i].iov_base);
        size_t left = iov[i].iov_len;
        while (left > 0) {
            /* Nothing gathered and a whole record's worth: straight out. */
            if (used == 0 && left >= TRV_TLS_SCRATCH) {
                if (!write_all(ssl, at, left))
                    return false;
                break;
            }
            size_t take = left < TRV_TLS_SCRATCH - used ? left : TRV_TLS_SCRATCH - used;
            memcpy(scratch + used, at, take);
            used += take;
            at += take;
            left -= take;
            if (used == TRV_TLS_SCRATCH) {
                if (!write_all(ssl, scratch, used))
                    return false;
                used = 0;
            }
        }
    }
    return write_all(ssl, scratch, used);
}

/* A KeyUpdate is asked for once the bytes written cross the next multiple
 * of TRV_TLS_KEY_UPDATE_BYTES; OpenSSL sends it ahead of the next record. */
void update_keys_when_due(SSL *ssl, uint64_t written_before)
{
    BIO *out = SSL_get_wbio(ssl);
    uint64_t written = out ? BIO_number_written(out) : 0;
    if (written / TRV_TLS_KEY_UPDATE_BYTES == written_before / TRV_TLS_KEY_UPDATE_BYTES)
        return;
    /* What was written is sent: a failure here (memory) must not fail the
     * call it carried; its error leaves the queue clean for the next. */
    if (SSL_key_update(ssl, SSL_KEY_UPDATE_NOT_REQUESTED) != 1)
        ERR_clear_error();
}

} // namespace

const unsigned char trv_tls_protocol_version_alert[7] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x46};

SSL_CTX *trv_tls_context_new(TrvTlsRole role, const TrvTlsFiles &files, std::string *why)
{
    SSL_CTX *ctx = SSL_CTX_new(role == TrvTlsRole::server ? TLS_server_method() : TLS_client_method());
    if (!ctx) {
        *why = openssl_reason();
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    /* A record arrives with one read instead of its header and body apart. */
    SSL_CTX_set_read_ahead(ctx, 1);
    /* What a record carried (a PIN, a key's value) does not stay in
     * OpenSSL's buffers once it has been read or written. */
    SSL_CTX_set_options(ctx, SSL_OP_CLEANSE_PLAINTEXT);
    int verify = SSL_VERIFY_PEER;
    if (role == TrvTlsRole::server)
        verify |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(ctx, verify, nullptr);
    if (!load_files(ctx, role, files, why)) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

SSL *trv_tls_new(SSL_CTX *ctx, int fd, const unsigned char *prefix, size_t prefix_len)
{
    const BIO_METHOD *method = socket_method();
    if (!method || prefix_len > sizeof(SocketBio::prefix))
        return nullptr;
    SSL *ssl = SSL_new(ctx);
    BIO *bio = BIO_new(method);
    SocketBio *s = new (std::nothrow) SocketBio{fd, false, {}, prefix_len, false, -1, false};
    if (!ssl || !bio || !s) {
        delete s;
        BIO_free(bio);
        SSL_free(ssl);
        return nullptr;
    }
    if (prefix_len)
        memcpy(s->prefix, prefix, prefix_len);
    BIO_set_data(bio, s);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);
    return ssl;
}

void trv_tls_free(SSL *ssl)
{
    if (!ssl)
        return;
    // Sends nothing to the peer; the flags keep SSL_free from dropping the session from the cache
    // as badly closed.
    SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    SSL_free(ssl);
}

bool trv_tls_write_pieces(SSL *ssl, const struct iovec *iov, int count, unsigned char *scratch, int stall_ms,
                          bool *stalled)
{
    trv_tls_clear_errors();
    BIO *out = SSL_get_wbio(ssl);
    uint64_t written_before = out ? BIO_number_written(out) : 0;
    SocketBio *s = out ? socket_of(out) : nullptr;
    if (s) {
        s->stall_ms = stall_ms;
        s->stalled = false;
    }
    bool ok = write_pieces(ssl, iov, count, scratch);
    if (s)
        s->stall_ms = -1;
    if (stalled)
        *stalled = s && s->stalled;
    if (!ok)
        return false;
    update_keys_when_due(ssl, written_before);
    return true;
}

void trv_tls_spin_for_data(SSL *ssl, TrvSpinWait &wait)
{
    // Data OpenSSL already holds needs no wait; SSL_has_pending also counts bytes read ahead but
    // not yet decrypted.
    if (!wait.spinning() || SSL_pending(ssl) > 0 || SSL_has_pending(ssl))
        return;
    SocketBio *s = socket_of(SSL_get_rbio(ssl));
    s->dontwait = true;
    for (;;) {
        /* A peek takes what arrived into TLS's buffer, where the read that
         * follows finds it without another system call. */
        unsigned char byte;
        size_t n;
        int r = SSL_peek_ex(ssl, &byte, 1, &n);
        // Ends when a byte is there, when the peek failed for another reason than missing data, or
        // when the budget is spent. The length of the wait is not recorded here: calling
        // wait.arrived() is left to the caller.
        if (r == 1 || SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ || !wait.again())
            break;
    }
    // Left on, it would make the next ordinary read return at once as if timed out.
    s->dontwait = false;
}

bool trv_tls_read_exact(SSL *ssl, unsigned char *data, size_t len)
{
    while (len > 0) {
        size_t got;
        if (SSL_read_ex(ssl, data, len, &got) != 1)
            return false;
        data += got;
        len -= got;
    }
    return true;
}

std::string trv_tls_failure(SSL *ssl, int ret)
{
    int saved_errno = errno;
    int err = SSL_get_error(ssl, ret);
    long verify = SSL_get_verify_result(ssl);
    // Asked before the queue, since the certificate's own fault says more than a general handshake
    // error.
    if (verify != X509_V_OK) {
        ERR_clear_error();
        return X509_verify_cert_error_string(verify);
    }
    if (ERR_peek_last_error())
        return openssl_reason();
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
        return "timed out";
    if (err == SSL_ERROR_SYSCALL && saved_errno)
        return strerror(saved_errno);
    return "the connection closed";
}

void trv_tls_clear_errors(void)
{
    ERR_clear_error();
}

// Looks at the error queue, so it has to be asked before trv_tls_failure, which may clear it.
bool trv_tls_peer_speaks_no_tls(void)
{
    unsigned long e = ERR_peek_last_error();
    return ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_TLSV1_ALERT_PROTOCOL_VERSION;
}

bool trv_tls_looks_like_client_hello(const unsigned char header[4])
{
    return header[0] == 0x16 && header[1] == 0x03 && header[2] <= 0x04;
}
