/*
 * A tls:// connection that the daemon serves, as the serving layer sees
 * it: the bytes of the client's frames in, the answers out.  Two kinds
 * stand behind it: a connection whose handshake this process made, served
 * by OpenSSL (tls-server.cpp), and one whose handshake the handshake
 * process made and handed on with its keys, served by the record layer
 * here (tls-adopted.cpp).
 */
#ifndef TRV_RPC_TLS_CONNECTION_H
#define TRV_RPC_TLS_CONNECTION_H

#include "spin.h"

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

struct TrvTlsConnection {
    virtual ~TrvTlsConnection() = default;
    /* Exactly `len` bytes by `deadline` (CLOCK_MONOTONIC ns, 0: none); 1
     * when read, 0 otherwise (after a warning for a failure other than the
     * peer closing or a missed deadline, which sets `*late`).  Without a
     * deadline, -1 when the socket's receive time-out (the idle time-out)
     * passed before any of the bytes came, as a plain socket's receive
     * fails with EAGAIN: the caller decides whether the connection waits
     * again or ends. */
    virtual int read(unsigned char *data, size_t len, int64_t deadline, bool *late) = 0;
    /* Before a read without a deadline: spins as `wait` allows until the
     * next bytes are in the connection's buffer or on the socket. */
    virtual void spin(TrvSpinWait &wait) = 0;
    /* All the pieces, as few records as possible; 1 when written. */
    virtual int write(const struct iovec *iov, int count, int stall_ms) = 0;
};

#endif
