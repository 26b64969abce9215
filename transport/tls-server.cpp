#include "tls-server.h"

#include "peer.h"
#include "socket.h"
#include "trv-assert.h"
#include "trv-log.h"
#include "tls-records.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <errno.h>
#include <stdio.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <new>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>



namespace {

/* A connection whose handshake this process made: OpenSSL serves it. */
struct OpensslConnection final : TrvTlsConnection {
    SSL *ssl = nullptr;
    int fd = -1;
    /* The socket stays non-blocking while a deadline runs (the handshake
     * and the first request), blocking afterwards. */
    bool nonblocking = false;
    /* "ADDRESS:PORT", for warnings. */
    std::string peer;
    unsigned char scratch[TRV_TLS_SCRATCH];

    ~OpensslConnection() override;
    int read(unsigned char *data, size_t len, int64_t deadline, bool *late) override;
    void spin(TrvSpinWait &wait) override;
    int write(const struct iovec *iov, int count, int stall_ms) override;
};

} // namespace

namespace {

SSL_CTX *server_ctx = nullptr;

std::string peer_of(int fd)
{
    TrvPeer peer;
    return trv_rpc_peer_identify(fd, &peer) ? trv_rpc_peer_describe(peer) : std::string("an unknown peer");
}

std::string subject_of(X509 *cert)
{
    BIO *mem = BIO_new(BIO_s_mem());
    if (!mem)
        return "?";
    X509_NAME_print_ex(mem, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
    char *data = nullptr;
    long n = BIO_get_mem_data(mem, &data);
    std::string text(data ? data : "", n > 0 ? (size_t)n : 0);
    BIO_free(mem);
    return text.empty() ? "(empty subject)" : text;
}

std::string fingerprint_of(X509 *cert)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (X509_digest(cert, EVP_sha256(), md, &n) != 1)
        return "";
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < n; ++i) {
        hex += digits[md[i] >> 4];
        hex += digits[md[i] & 15];
    }
    return hex;
}

void set_nonblocking(OpensslConnection *c, bool on)
{
    int flags = fcntl(c->fd, F_GETFL);
    fcntl(c->fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
    c->nonblocking = on;
}

/* Waits for what OpenSSL asked for after `err`; false when the deadline
 * passed first. */
bool wait_for_tls(OpensslConnection *c, int err, int64_t deadline)
{
    return trv_rpc_wait_for(c->fd, err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, deadline);
}

/* A client that speaks plain tcp:// sends a frame's length field, whose
 * first byte is 0, where a TLS client sends a handshake record (0x16). */
bool begins_tls(OpensslConnection *c, int64_t deadline, bool *late)
{
    unsigned char first;
    for (;;) {
        ssize_t n = recv(c->fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 1)
            break;
        if (n == 0)
            return false;
        if (errno != EAGAIN && errno != EINTR) {
            trv_rpc_warn("couldn't receive data: %s", strerror(errno));
            return false;
        }
        if (!trv_rpc_wait_for(c->fd, POLLIN, deadline)) {
            *late = true;
            return false;
        }
    }
    if (first == 0x16)
        return true;
    trv_rpc_warn("closing the connection from %s: it does not begin TLS, and this daemon serves tls:// only "
                 "(a tcp:// client?)",
                 c->peer.c_str());
    return false;
}

bool handshake(OpensslConnection *c, int64_t deadline, bool *late)
{
    trv_tls_clear_errors();
    for (;;) {
        int r = SSL_accept(c->ssl);
        if (r == 1)
            return true;
        int err = SSL_get_error(c->ssl, r);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            if (!wait_for_tls(c, err, deadline)) {
                *late = true;
                return false;
            }
            continue;
        }
        trv_rpc_warn("TLS handshake with %s failed: %s", c->peer.c_str(), trv_tls_failure(c->ssl, r).c_str());
        return false;
    }
}

/* The certificate verified, the connection's line names it. */
bool admit_certificate(OpensslConnection *c)
{
    X509 *cert = SSL_get0_peer_certificate(c->ssl);
    if (!cert) {
        trv_rpc_warn("refused the TLS connection from %s: it presented no certificate", c->peer.c_str());
        return false;
    }
    std::string fingerprint = fingerprint_of(cert);
    std::string subject = subject_of(cert);
    trv_rpc_log("TLS connection from %s: certificate %s (sha256 %s)%s", c->peer.c_str(), subject.c_str(),
                fingerprint.c_str(), SSL_session_reused(c->ssl) ? ", session resumed" : "");
    return true;
}

/* I/O without a deadline runs on a blocking socket, as on plain TCP. */
void leave_deadline(OpensslConnection *c, int64_t deadline)
{
    if (!deadline && c->nonblocking)
        set_nonblocking(c, false);
}

bool peer_has_gone(int saved_errno)
{
    return saved_errno == EPIPE || saved_errno == ECONNRESET;
}

/* ------------------------------------------------- handshakes to hand on */

/* Set when this process only makes handshakes, whose connections another
 * process serves. */
bool handing_on = false;
int keys_index = -1;

/* The traffic secrets of a connection being handed on, as OpenSSL derives
 * them (its key log, here never written anywhere). */
void capture_secret(const SSL *ssl, const char *line)
{
    TrvTlsKeys *keys = static_cast<TrvTlsKeys *>(SSL_get_ex_data(ssl, keys_index));
    if (!keys)
        return;
    unsigned char *into = nullptr;
    const char *rest = nullptr;
    if (strncmp(line, "CLIENT_TRAFFIC_SECRET_0 ", 24) == 0) {
        into = keys->read_secret;
        rest = line + 24;
    } else if (strncmp(line, "SERVER_TRAFFIC_SECRET_0 ", 24) == 0) {
        into = keys->write_secret;
        rest = line + 24;
    } else {
        return;
    }
    /* After the client random, the secret in hex. */
    const char *hex = strchr(rest, ' ');
    if (!hex)
        return;
    ++hex;
    size_t n = strlen(hex) / 2;
    if (n == 0 || n > sizeof(keys->read_secret))
        return;
    for (size_t i = 0; i < n; ++i) {
        unsigned v;
        if (sscanf(hex + 2 * i, "%2x", &v) != 1)
            return;
        into[i] = (unsigned char)v;
    }
    keys->secret_len = (uint8_t)n;
}

/* Counts the records this side writes while a ticket goes out. */
void count_records(int write_p, int, int content_type, const void *, size_t, SSL *, void *arg)
{
    if (write_p && content_type == SSL3_RT_HEADER)
        ++*static_cast<uint64_t *>(arg);
}

} // namespace

namespace {

/* OpenSSL's allocations, each cleared before it goes back to malloc: the
 * block's whole usable size, which covers what OpenSSL asked for. */
void *clearing_malloc(size_t n, const char *, int)
{
    return malloc(n);
}

void clearing_free(void *p, const char *, int)
{
    if (!p)
        return;
    explicit_bzero(p, malloc_usable_size(p));
    free(p);
}

void *clearing_realloc(void *p, size_t n, const char *file, int line)
{
    if (!p)
        return malloc(n);
    if (n == 0) {
        clearing_free(p, file, line);
        return nullptr;
    }
    /* realloc would give the old block back uncleared. */
    void *moved = malloc(n);
    if (!moved)
        return nullptr;
    size_t old = malloc_usable_size(p);
    memcpy(moved, p, old < n ? old : n);
    clearing_free(p, file, line);
    return moved;
}

} // namespace

bool trv_rpc_tls_clear_freed_memory(void)
{
    return CRYPTO_set_mem_functions(clearing_malloc, clearing_realloc, clearing_free) == 1;
}

bool trv_rpc_tls_serve(const TrvTlsFiles &files, std::string *why)
{
    SSL_CTX *ctx = trv_tls_context_new(TrvTlsRole::server, files, why);
    if (!ctx)
        return false;
    /*
     * Sessions stay in this process, and the ticket a client gets names
     * one (SSL_OP_NO_TICKET: TLS 1.3's stateful tickets).  A ticket that
     * carries the session itself would carry the client's certificate, and
     * decoding that certificate at every resumption costs about as much as
     * the rest of the handshake; a session looked up here costs nothing of
     * the kind.  A client's connections all reach its application's
     * worker, which keeps its sessions.  One ticket per connection is what
     * a client keeps.
     */
    static const unsigned char context[] = "trv-rpc";
    if (SSL_CTX_set_session_id_context(ctx, context, sizeof(context) - 1) != 1 || SSL_CTX_set_num_tickets(ctx, 1) != 1) {
        *why = "cannot set up session resumption";
        SSL_CTX_free(ctx);
        ERR_clear_error();
        return false;
    }
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
    SSL_CTX_sess_set_cache_size(ctx, TRV_RPC_TLS_SESSIONS_KEPT);
    /* A resumed session skips the certificate check: two hours at most
     * after the full handshake that checked it. */
    SSL_CTX_set_timeout(ctx, 7200);
    server_ctx = ctx;
    return true;
}

bool trv_rpc_tls_serve_handshakes(const TrvTlsFiles &files, std::string *why)
{
    if (!trv_rpc_tls_serve(files, why))
        return false;
    keys_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    if (keys_index < 0) {
        *why = "cannot set up the hand-over of connections";
        trv_rpc_tls_stop_serving();
        return false;
    }
    /* The ticket is sent after the handshake, where its records can be
     * counted; nothing after the client's Finished is read here, so its
     * first request waits on the socket for the process that serves it. */
    SSL_CTX_set_num_tickets(server_ctx, 0);
    SSL_CTX_set_read_ahead(server_ctx, 0);
    SSL_CTX_set_keylog_callback(server_ctx, capture_secret);
    handing_on = true;
    return true;
}

bool trv_rpc_tls_serving(void)
{
    return server_ctx != nullptr;
}

void trv_rpc_tls_stop_serving(void)
{
    SSL_CTX_free(server_ctx);
    server_ctx = nullptr;
}

TrvTlsConnection *trv_rpc_tls_accept(int fd, int64_t deadline, bool *late)
{
    TRV_ASSERT(server_ctx);
    OpensslConnection *c = new (std::nothrow) OpensslConnection;
    if (!c) {
        trv_rpc_warn("out of memory");
        return nullptr;
    }
    c->fd = fd;
    c->peer = peer_of(fd);
    c->ssl = trv_tls_new(server_ctx, fd, nullptr, 0);
    if (!c->ssl) {
        trv_rpc_warn("out of memory");
        delete c;
        return nullptr;
    }
    set_nonblocking(c, true);
    if (!begins_tls(c, deadline, late) || !handshake(c, deadline, late) || !admit_certificate(c)) {
        delete c;
        return nullptr;
    }
    leave_deadline(c, deadline);
    trv_tls_clear_errors();
    return c;
}

bool trv_rpc_tls_handshake(int fd, int64_t deadline, bool *late, TrvTlsKeys *keys, std::string *fingerprint)
{
    TRV_ASSERT(server_ctx && handing_on);
    memset(keys, 0, sizeof(*keys));
    OpensslConnection *c = new (std::nothrow) OpensslConnection;
    if (!c) {
        trv_rpc_warn("out of memory");
        return false;
    }
    c->fd = fd;
    c->peer = peer_of(fd);
    c->ssl = trv_tls_new(server_ctx, fd, nullptr, 0);
    if (!c->ssl || SSL_set_ex_data(c->ssl, keys_index, keys) != 1) {
        trv_rpc_warn("out of memory");
        delete c;
        return false;
    }
    set_nonblocking(c, true);
    bool ok = begins_tls(c, deadline, late) && handshake(c, deadline, late) && admit_certificate(c);
    if (ok) {
        /* The session's ticket, its records counted: they are the first
         * the serving process's record layer must not reuse the numbers
         * of. */
        SSL_set_msg_callback_arg(c->ssl, &keys->write_seq);
        SSL_set_msg_callback(c->ssl, count_records);
        ok = SSL_new_session_ticket(c->ssl) == 1;
        while (ok) {
            int r = SSL_do_handshake(c->ssl);
            if (r == 1)
                break;
            int err = SSL_get_error(c->ssl, r);
            if ((err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) || !wait_for_tls(c, err, deadline)) {
                ok = false;
                *late = err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ;
            }
        }
        SSL_set_msg_callback(c->ssl, nullptr);
        const SSL_CIPHER *cipher = SSL_get_current_cipher(c->ssl);
        keys->suite = cipher ? (uint16_t)SSL_CIPHER_get_protocol_id(cipher) : 0;
        /* Nothing of the client's may wait in TLS's buffers: it would be
         * lost to the serving process. */
        if (ok && (SSL_has_pending(c->ssl) || keys->secret_len == 0 || keys->suite == 0)) {
            trv_rpc_warn("closing the TLS connection from %s: its state cannot be handed on", c->peer.c_str());
            ok = false;
        }
        if (ok)
            *fingerprint = fingerprint_of(SSL_get0_peer_certificate(c->ssl));
    }
    SSL_set_ex_data(c->ssl, keys_index, nullptr);
    /* The socket's flags go with it to the serving process. */
    set_nonblocking(c, false);
    trv_tls_clear_errors();
    delete c;
    if (!ok)
        OPENSSL_cleanse(keys, sizeof(*keys));
    return ok;
}

OpensslConnection::~OpensslConnection()
{
    /* Ended on purpose or not, its session stays for the client's next
     * connection. */
    trv_tls_free(ssl);
    /* The scratch gathered responses' bytes. */
    explicit_bzero(scratch, sizeof(scratch));
}

int OpensslConnection::read(unsigned char *data, size_t len, int64_t deadline, bool *late)
{
    /* Reads follow the handshake or the previous response's write, each
     * of which left the error queue empty. */
    leave_deadline(this, deadline);
    const size_t asked = len;
    while (len > 0) {
        size_t got;
        int r = SSL_read_ex(ssl, data, len, &got);
        if (r == 1) {
            data += got;
            len -= got;
            continue;
        }
        int saved_errno = errno;
        int err = SSL_get_error(ssl, r);
        if ((err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && nonblocking) {
            if (!wait_for_tls(this, err, deadline)) {
                *late = true;
                return 0;
            }
            continue;
        }
        /* On the blocking socket, the receive time-out: the idle time-out
         * before the bytes began, or a pause within them, which a plain
         * socket's read waits through too. */
        if (err == SSL_ERROR_WANT_READ) {
            ERR_clear_error();
            if (len == asked)
                return -1;
            continue;
        }
        /* The peer closed (or another thread shut the socket down). */
        if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && (saved_errno == 0 || peer_has_gone(saved_errno)))) {
            ERR_clear_error();
            return 0;
        }
        trv_rpc_warn("couldn't receive data: %s", trv_tls_failure(ssl, r).c_str());
        return 0;
    }
    return 1;
}

void OpensslConnection::spin(TrvSpinWait &wait)
{
    if (!nonblocking)
        trv_tls_spin_for_data(ssl, wait);
}

int OpensslConnection::write(const struct iovec *iov, int count, int stall_ms)
{
    leave_deadline(this, 0);
    bool stalled = false;
    if (trv_tls_write_pieces(ssl, iov, count, scratch, stall_ms, &stalled))
        return 1;
    int saved_errno = errno;
    if (stalled) {
        ERR_clear_error();
        trv_rpc_write_stalled();
    } else if (peer_has_gone(saved_errno))
        ERR_clear_error();
    else
        trv_rpc_warn("couldn't send data: %s", trv_tls_failure(ssl, -1).c_str());
    return 0;
}

int trv_rpc_tls_read(TrvTlsConnection *c, unsigned char *data, size_t len, int64_t deadline, bool *late)
{
    return c->read(data, len, deadline, late);
}

void trv_rpc_tls_spin(TrvTlsConnection *c, TrvSpinWait &wait)
{
    c->spin(wait);
}

int trv_rpc_tls_write(TrvTlsConnection *c, const struct iovec *iov, int count, int stall_ms)
{
    return c->write(iov, count, stall_ms);
}

void trv_rpc_tls_free(TrvTlsConnection *c)
{
    delete c;
}
