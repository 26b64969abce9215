/*
 * The daemon's end of tls://.  The client sends its 8-byte application id
 * in clear and then begins TLS 1.3.  The handshake is made within the first
 * request's deadline, by the one process of shared mode on the
 * connection's thread, or under application isolation by the handshake
 * process, which hands the verified connection's keys on to the worker
 * that serves it (trv_rpc_tls_handshake, trv_rpc_tls_adopt).  The two
 * kinds of connection are the two types behind TrvTlsConnection.  The client
 * must present a certificate that chains to the configured CA.
 *
 * Session resumption lets a client's later connections skip the full
 * handshake: the process that makes the handshakes keeps the sessions, and
 * a client's ticket names one.
 */
#ifndef TRV_RPC_TLS_H
#define TRV_RPC_TLS_H

#include "tls-common.h"
#include "tls-connection.h"

#include <stddef.h>
#include <stdint.h>
#include <string>
#include <sys/uio.h>

/* The most sessions a process keeps for resumption, the oldest dropped
 * first: the handshake process keeps those of every application's
 * connections, a few MB at most. */
enum { TRV_RPC_TLS_SESSIONS_KEPT = 4096 };

/* Makes this process serve TLS with `files`; false with the reason.
 * Called once, before any connection. */
bool trv_rpc_tls_serve(const TrvTlsFiles &files, std::string *why);
/* True once trv_rpc_tls_serve succeeded. */
bool trv_rpc_tls_serving(void);
void trv_rpc_tls_stop_serving(void);

/* The handshake on `fd`, whose application id has been read, finished by
 * `deadline` (CLOCK_MONOTONIC ns, 0 for none).  Null after a warning, or
 * with `*late` set when the deadline passed. */
TrvTlsConnection *trv_rpc_tls_accept(int fd, int64_t deadline, bool *late);
/* Exactly `len` bytes by `deadline`; 1 when read, 0 otherwise (after a
 * warning for a failure other than the peer closing or a missed
 * deadline, which sets `*late`), -1 at the idle time-out
 * (TrvTlsConnection::read). */
int trv_rpc_tls_read(TrvTlsConnection *c, unsigned char *data, size_t len, int64_t deadline, bool *late);
/* Before a read without a deadline: spins as `wait` allows until the
 * next bytes are in TLS's buffer or on the socket. */
void trv_rpc_tls_spin(TrvTlsConnection *c, TrvSpinWait &wait);
/* All the pieces, as few records as possible; 1 when written.  A
 * connection handed on from another process's handshake gives up on a
 * client that has read nothing for `stall_ms` (-1: never), after
 * trv_rpc_write_stalled. */
int trv_rpc_tls_write(TrvTlsConnection *c, const struct iovec *iov, int count, int stall_ms);
/* Says that an answer was dropped for want of a reader; the serving layer
 * defines it. */
void trv_rpc_write_stalled(void);

/* Makes OpenSSL clear every block it frees in this process, before any
 * of its allocations: OpenSSL 3.0 frees a connection (its traffic
 * secrets) and its key log lines without clearing all of them.  False
 * when OpenSSL has allocated already. */
bool trv_rpc_tls_clear_freed_memory(void);

/* Makes this process serve TLS handshakes only, for connections that
 * another process serves (trv_rpc_tls_handshake); instead of
 * trv_rpc_tls_serve. */
bool trv_rpc_tls_serve_handshakes(const TrvTlsFiles &files, std::string *why);
/* The handshake on `fd` (its application id read), by `deadline`; on
 * success the connection's keys, for trv_rpc_tls_adopt in the process
 * that serves it, and the client certificate's SHA-256 fingerprint in hex.
 * False after a warning, or with `*late` set when the deadline passed.
 * The connection's session stays here for the client's resumption. */
bool trv_rpc_tls_handshake(int fd, int64_t deadline, bool *late, struct TrvTlsKeys *keys, std::string *fingerprint);
/* The connection on `fd` whose handshake another process made; null after
 * a warning. */
TrvTlsConnection *trv_rpc_tls_adopt(int fd, const struct TrvTlsKeys &keys);
void trv_rpc_tls_free(TrvTlsConnection *c);

#endif
