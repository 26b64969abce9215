/*
 * Moving a frame's bytes over a stream socket: the gather write that the
 * daemon, the client module and the benchmark send with, the exact read,
 * and the bounded wait for a socket to be ready.
 */
#ifndef TRV_SOCKET_H
#define TRV_SOCKET_H

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

/* Writes every byte of `iov` (which it consumes) with as few system calls
 * as the socket allows; a vanished peer fails with EPIPE, never SIGPIPE.
 * 1 when all went, 0 with errno set when not. */
int trv_rpc_send_all(int fd, struct iovec *iov, int count);
/* The same, but failing with ETIMEDOUT once the peer has taken nothing for
 * `stall_ms` milliseconds (-1: no bound): an answer that nobody reads is
 * not held for ever. */
int trv_rpc_send_all_within(int fd, struct iovec *iov, int count, int stall_ms);
/* Reads exactly `len` bytes (recv with `flags`): 1 when they came, 0 at
 * the end of the stream, -1 with errno on an error.  A receive time-out
 * (SO_RCVTIMEO) is waited through: it bounds the wait for a request to
 * begin, not the reading of one that has. */
int trv_rpc_recv_exact(int fd, void *data, size_t len, int flags);

/* CLOCK_MONOTONIC now, in nanoseconds. */
int64_t trv_rpc_monotonic_ns(void);
/* Waits until `sock` is ready for `events` (poll's), or has its end or an
 * error, before `deadline` (0: no limit); false once the deadline has
 * passed. */
bool trv_rpc_wait_for(int sock, short events, int64_t deadline);
/* True once `sock` was shut down or its peer has closed it (or it failed);
 * asks without waiting. */
bool trv_rpc_peer_gone(int sock);

#endif
