/*
 * What the daemon and the client module share of TLS: contexts that speak
 * TLS 1.3 only with the library's default cipher suites and verify the
 * peer's certificate, the socket under each connection, and frame writes
 * that become as few records as possible.
 *
 * The socket is attached through a BIO of this project's own rather than
 * OpenSSL's socket BIO: that one writes with write(2), which raises SIGPIPE
 * when the peer has gone, and neither the daemon nor an application that
 * loads the client module may be ended by that.
 */
#ifndef TRV_RPC_TLS_COMMON_H
#define TRV_RPC_TLS_COMMON_H

#include "spin.h"

#include <openssl/ssl.h>

#include <stddef.h>
#include <string>
#include <sys/uio.h>

/* The PEM files of one side.  `key` empty: the key is in the certificate
 * file.  `ca` empty: on the client, the system's trusted certificates. */
struct TrvTlsFiles {
    std::string cert;
    std::string key;
    std::string ca;
};

enum class TrvTlsRole { server, client };

/* A context for `role` with the files loaded and checked against each
 * other.  The server requires a client certificate that chains to `ca`;
 * the client verifies the server's (the name is checked per connection).
 * Null with the reason in `why`. */
SSL_CTX *trv_tls_context_new(TrvTlsRole role, const TrvTlsFiles &files, std::string *why);

/* A new TLS connection on `fd`.  `prefix` bytes, when given, go out in
 * the same write as the first bytes of TLS (the client's application id
 * before its ClientHello).  Null when out of memory. */
SSL *trv_tls_new(SSL_CTX *ctx, int fd, const unsigned char *prefix, size_t prefix_len);

/* Frees a connection that ends on purpose without a close_notify: its
 * session stays resumable (OpenSSL marks the session of a connection freed
 * without a shutdown as unfit for resumption). */
void trv_tls_free(SSL *ssl);

/* Writes the pieces as TLS records of up to 16 KiB: small pieces are
 * gathered in `scratch` (TRV_TLS_SCRATCH bytes) so that a frame and its
 * length field make one record and one system call; large ones are written
 * from where they are.  False when the connection failed. */
enum { TRV_TLS_SCRATCH = 16 * 1024 };
/* OpenSSL never updates its own sending keys, and an AES-GCM key may
 * protect about 2^24.5 records: after each TRV_TLS_KEY_UPDATE_BYTES bytes
 * written, a connection sends a KeyUpdate before its next record.  A
 * record is at least 22 bytes on the wire, so that many bytes are at most
 * 2^23 records, whatever their sizes. */
#define TRV_TLS_KEY_UPDATE_BYTES ((uint64_t)22 << 23)
/* `stall_ms` bounds the wait for a peer that takes nothing (-1: none);
 * `*stalled`, when given, says whether a failure was that bound. */
bool trv_tls_write_pieces(SSL *ssl, const struct iovec *iov, int count, unsigned char *scratch, int stall_ms = -1,
                          bool *stalled = nullptr);

/* OpenSSL reads a failure's kind from the thread's error queue, which
 * anything else in the process may have left entries in (a module's own
 * use of OpenSSL, an application's): a TLS operation that follows other
 * code must start with it empty.  trv_tls_write_pieces does it itself; a
 * read that follows a write on the same thread needs nothing, since a
 * write that succeeded leaves the queue empty. */
void trv_tls_clear_errors(void);

/* Spins, as `wait` allows, until a read of `ssl` has bytes to return
 * without blocking: bytes TLS holds already (SSL_pending, SSL_has_pending)
 * or bytes that arrived on the socket.  Returns at once when they are there
 * or the wait does not spin; the read that follows blocks if it must (and
 * meets any failure the spin met).  The error queue must be empty. */
void trv_tls_spin_for_data(SSL *ssl, TrvSpinWait &wait);

/* Reads exactly `len` bytes; false on end of stream or failure. */
bool trv_tls_read_exact(SSL *ssl, unsigned char *data, size_t len);

/* Why the last call on `ssl` that returned `ret` failed, in words: the
 * certificate check's verdict when it was that, otherwise OpenSSL's
 * reason.  Clears the thread's error queue. */
std::string trv_tls_failure(SSL *ssl, int ret);

/* True when the peer ended the handshake with a protocol_version alert:
 * what a plain daemon sends a TLS client, and no TLS 1.3 peer sends
 * another.  Reads the thread's error queue without clearing it. */
bool trv_tls_peer_speaks_no_tls(void);

/* The alert that a plain listener sends back to a ClientHello. */
extern const unsigned char trv_tls_protocol_version_alert[7];

/* True for the first bytes of a TLS handshake record (a ClientHello) where
 * a frame's length field was expected. */
bool trv_tls_looks_like_client_hello(const unsigned char header[4]);

#endif
