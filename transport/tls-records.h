/*
 * TLS 1.3 records of a connection whose handshake another process made.
 *
 * Under application isolation the daemon's handshakes run in a process of
 * their own that holds no module: it verifies the client's certificate
 * before anything is committed to the client.  The application's worker
 * then serves the connection itself, with no process relaying its frames:
 * it receives the socket and the two traffic secrets of the handshake
 * (with the number of records each side has sent under them), and
 * protects the records with them as the standard's record layer does
 * (AEAD with the nonce of the record's sequence number).  OpenSSL has no
 * way to carry a live connection to another process, and the kernel's TLS
 * is not everywhere; the record layer is the small part of TLS that this
 * needs, on OpenSSL's ciphers and key derivation.
 *
 * After the handshake only application data, alerts and key updates may
 * come from the client.  A KeyUpdate updates the keys of the client's
 * records, and this side's own when the client asks; this side updates its
 * own keys once they have protected TRV_TLS_RECORDS_PER_KEY records.  A
 * record beyond TLS's sizes, or anything else the record layer does not
 * allow, ends the connection with the alert the standard names.
 */
#ifndef TRV_RPC_TLS_RECORDS_H
#define TRV_RPC_TLS_RECORDS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

/* What a handshake hands over besides the socket: the cipher suite (its
 * TLS code), the traffic secrets, and the records sent so far under each. */
struct TrvTlsKeys {
    uint16_t suite;
    uint8_t secret_len;
    uint8_t reserved[5];
    uint64_t read_seq;
    uint64_t write_seq;
    /* The client's secret (what the daemon reads with) and the daemon's. */
    unsigned char read_secret[48];
    unsigned char write_secret[48];
};

struct TrvTlsRecords;

/* The records this side sends under one generation of its keys, its
 * KeyUpdate the last of them: below the 2^24.5 full-size records that
 * AES-GCM bears (ChaCha20-Poly1305 bears far more). */
constexpr uint64_t TRV_TLS_RECORDS_PER_KEY = 1ull << 24;

/* The record layer on `fd` with `keys`; null (after a warning) for a
 * suite it does not know or no memory.  `keys` is not kept: the layer
 * holds its own copy of the secrets, for key updates, until it is freed. */
TrvTlsRecords *trv_tls_records_new(int fd, const TrvTlsKeys &keys);
void trv_tls_records_free(TrvTlsRecords *r);

/* Exactly `len` bytes of plaintext by `deadline` (CLOCK_MONOTONIC ns, 0:
 * none, the socket then blocking); 1 when read, 0 at the end of the
 * stream, after a warning for a failure, or with `*late` set; -1 without a
 * deadline when the socket's receive time-out passed before any of the
 * bytes came. */
int trv_tls_records_read(TrvTlsRecords *r, unsigned char *data, size_t len, int64_t deadline, bool *late);
/* True when plaintext or a whole record is waiting to be read. */
bool trv_tls_records_buffered(const TrvTlsRecords *r);
/* Reads what the socket has without waiting into the buffer; false when
 * nothing came. */
bool trv_tls_records_fill_now(TrvTlsRecords *r);
/* All the pieces as records of up to 16 KiB, several to one system call;
 * 1 when written.  `stall_ms` bounds the wait for a client that reads
 * nothing (-1: none); errno tells a failure (ETIMEDOUT, EPIPE). */
int trv_tls_records_write(TrvTlsRecords *r, const struct iovec *iov, int count, int stall_ms);

/* HKDF-Expand-Label of the standard, for `label` with an empty context. */
bool trv_tls_expand_label(const char *digest, const unsigned char *secret, size_t secret_len, const char *label,
                          unsigned char *out, size_t out_len);

#endif
