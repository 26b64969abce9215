/*
 * The control channel between the main process and a worker: a
 * SOCK_SEQPACKET socket pair, one fixed-size record per message, a
 * connection's descriptor riding along with the record that hands it over.
 */
#ifndef TRV_DAEMON_CHANNEL_H
#define TRV_DAEMON_CHANNEL_H

#include "tls-records.h"

#include <stdint.h>

enum ChannelKind : uint32_t {
    /* worker to main: the module is loaded, connections may come */
    CHANNEL_READY = 1,
    /* main to worker: a connection of the worker's application (with its
     * descriptor); the first one initialises the module, if that has not
     * been done */
    CHANNEL_CONNECTION = 2,
    /* worker to main: one of its connections has ended */
    CHANNEL_CLOSED = 3,
    /* main to worker: initialise the module now (no application is served
     * and no other worker is left, so nothing changes the token meanwhile) */
    CHANNEL_INITIALIZE = 4,
    /* worker to main: the module is initialised */
    CHANNEL_INITIALIZED = 5,
    /* handshake process to main: a connection whose client certificate
     * was verified (with its descriptor, the certificate's fingerprint and
     * the connection's TLS keys); main to worker, the same connection */
    CHANNEL_AUTHENTICATED = 6,
    /* handshake process to main: the handshake of `token` failed, and its
     * connection was closed */
    CHANNEL_REFUSED = 7,
    /* main to worker: the shared page (its descriptor) that the worker's
     * counters go to; sent first, before any connection */
    CHANNEL_METRICS = 8,
    /* main to worker: log at `log_level` from now on (SIGHUP) */
    CHANNEL_LOG_LEVEL = 9,
};

constexpr uint32_t CHANNEL_EVERY_SLOT = UINT32_MAX;

struct ChannelMessage {
    uint32_t kind;
    /* INITIALIZED: how many slots the worker's token filter serves;
     * CHANNEL_EVERY_SLOT without one. */
    uint32_t served_slots;
    uint64_t appid;
    /* CLOCK_MONOTONIC nanoseconds by which the connection's first request
     * must be complete. */
    int64_t first_request_deadline;
    /* What the main process knows a connection in a handshake by. */
    uint64_t token;
    /* LOG_LEVEL: the level (TRV_RPC_LOG_WARNING to TRV_RPC_LOG_DEBUG). */
    int32_t log_level;
    /* AUTHENTICATED: the SHA-256 of the client's certificate, and the
     * connection's TLS keys (cleared once handed on). */
    unsigned char fingerprint[32];
    TrvTlsKeys tls;
};

/* Sends one record, with `fd` attached unless it is -1.  False on failure
 * (the peer gone included); never raises SIGPIPE. */
bool channel_send(int channel, const ChannelMessage &msg, int fd);

/* Receives one record and the descriptor that came with it (-1 for none).
 * 1 for a record, 0 when the other side has gone, -1 on an error (errno)
 * or a malformed record.  A whole record whose descriptor could not be
 * received (the receiver is at its descriptor limit: the kernel then
 * closes it) is a record with -1 for its descriptor and errno EMFILE. */
int channel_receive(int channel, ChannelMessage *msg, int *fd);

#endif
