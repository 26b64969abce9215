/*
 * What the main process of application isolation knows: the workers and
 * the applications they serve, the spares, the connections waiting for
 * their application id or their handshake, and the figures the health
 * endpoint shows.  One record, which every part of the main process
 * (admission, routing, the spare pool, the handshake broker, the loop)
 * reads and changes.
 */
#ifndef TRV_DAEMON_SUPERVISOR_STATE_H
#define TRV_DAEMON_SUPERVISOR_STATE_H

#include "channel.h"
#include "metrics.h"
#include "peer-limits.h"
#include "peer.h"
#include "rate-limit.h"
#include "settings.h"
#include "spawn.h"
#include "unique-fd.h"

#include <openssl/crypto.h>
#include "token-lock.h"

#include <poll.h>
#include <stdint.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

/* A connection whose application id has not fully arrived. */
struct Pending {
    UniqueFd fd;
    /* By when the application id must be in, and the first request. */
    int64_t id_deadline = 0;
    int64_t deadline = 0;
    TrvPeer peer;
    std::string peer_key;
    unsigned char id[8] = {};
    size_t got = 0;
};

/* Wipes what a channel message holds of a connection's TLS keys. */
inline void wipe_keys(ChannelMessage &msg)
{
    OPENSSL_cleanse(&msg.tls, sizeof(msg.tls));
}

/* A connection on its way to a worker (or the handshake process), or on
 * its way back: its descriptor, closed unless it was handed over, and the
 * message that goes with it, whose TLS keys are wiped wherever the record
 * ends, moved from included. */
struct Handover {
    UniqueFd fd;
    ChannelMessage msg = {};

    Handover() = default;
    Handover(Handover &&other) noexcept : fd(std::move(other.fd)), msg(other.msg) { wipe_keys(other.msg); }
    Handover &operator=(Handover &&other) noexcept
    {
        if (this == &other)
            return *this;
        fd = std::move(other.fd);
        msg = other.msg;
        wipe_keys(other.msg);
        return *this;
    }
    ~Handover() { wipe_keys(msg); }
};

/* A new application's connection held back until its peer may start
 * another (PKCS11_DAEMON_MAX_NEW_APPLICATIONS_PER_PEER): a peer a little
 * over its rate is slowed down, not refused.  What it came with is kept
 * as it was, its TLS keys wiped when the record ends; the time its first
 * request had left runs on only once it is handed over. */
struct HeldConnection {
    Pending p;
    uint64_t appid = 0;
    bool authenticated = false;
    Handover auth;
    int64_t request_left_ns = 0;
};

/* A child of the main process that it talks to over a channel: an
 * application's worker or the handshake process. */
struct Child {
    pid_t pid = -1;
    UniqueFd control;
    /* It has said it is ready: connections may be handed over. */
    bool ready = false;
    /* How it is named in log lines. */
    std::string label;
    /* Connections not handed over yet: the child is not ready, or its
     * channel is full (it is stopped or slow); sent as the channel takes
     * them, never waited for. */
    std::vector<Handover> queued;
    /* The channel is closed: the child is ending and will exit. */
    bool retiring = false;
    /* When it was started, CLOCK_MONOTONIC nanoseconds. */
    int64_t started = 0;
    /* Readable once a retiring child has exited, so that it is reaped (and
     * the spare may initialise) at once; none where the system has none. */
    UniqueFd exited;
};

struct Worker : Child {
    /* What its INITIALIZED said of the slots it serves. */
    uint32_t served_slots = CHANNEL_EVERY_SLOT;
    /* Told to initialise its module before any connection. */
    bool initialize_sent = false;
    /* The module is initialised. */
    bool initialized = false;
    /* The application it serves; empty for the spare. */
    std::string key;
    std::string peer_key;
    /* Connections handed over (or queued) that have not ended yet; at
     * least as many as are queued. */
    unsigned connections = 0;
    /* Its counters, shared with it; null without metrics. */
    TrvMetricsPage *metrics = nullptr;
};

/* The handshake process of tls://: it holds no module, and its channel
 * carries connections there and back (handshake-broker.cpp). */
struct HandshakeProcess : Child {};

/* After a spare (or the handshake process) that failed to start, the next
 * is started no sooner. */
const int64_t spare_retry_ns = 1000000000;

struct Supervisor {
    DaemonSettings *settings = nullptr;
    SelfProgram self;
    std::vector<std::unique_ptr<Worker>> workers;
    std::map<std::string, Worker *> applications;
    /* Spare workers (PKCS11_DAEMON_SPARE_WORKERS of them), oldest first. */
    std::vector<Worker *> spares;
    std::vector<Pending> pending;
    /* Per peer: connections in `pending`, applications in `applications`. */
    PeerTally pending_of;
    PeerTally applications_of;
    /* Per peer: how fast it has started new applications of late; the
     * connections held back until it may start the next, oldest first,
     * and how many of them each peer has. */
    PeerRate new_applications_of;
    std::deque<HeldConnection> held;
    PeerTally held_of;
    TrvRateLimit held_warning = {};
    /* What the task limit leaves for connections (each is a thread of a
     * worker): in all, and for one peer, which may take no more than half. */
    uint64_t connection_budget = UINT64_MAX;
    /* PKCS11_DAEMON_MAX_PENDING, or less where the descriptor limit is lower. */
    unsigned max_pending = 0;
    uint64_t peer_connection_budget = UINT64_MAX;
    /* After a spare that failed to start, the next is started no sooner;
     * and until one initialises again, one at a time. */
    int64_t spare_retry_at = 0;
    bool spares_failing = false;
    /* The spare pool (spare-pool.cpp): how many spares it keeps now,
     * between 1 and PKCS11_DAEMON_SPARE_WORKERS; the spares taken in this
     * second and the one before (the rate of new applications); when a
     * spare was last taken and last retired for idleness. */
    unsigned spare_target = 0;
    int64_t takes_window = 0;
    unsigned takes_now = 0, takes_before = 0;
    int64_t last_take = 0;
    int64_t last_shrink = 0;

    /* For the health endpoint: what ended workers counted, and the figures
     * only this process has. */
    TrvMetricsTotals ended_totals = {};
    uint64_t worker_starts = 0;
    uint64_t worker_crashes = 0;
    /* A stop has begun and waits for the applications to end (until
     * drain_until, CLOCK_MONOTONIC nanoseconds). */
    bool draining = false;
    int64_t drain_until = 0;

    /* What the requests of all the workers hold (memory-ledger.h). */
    UniqueFd memory_ledger;
    /* The lock that keeps a worker's C_Initialize apart from the other
     * workers' calls that change the token (token-lock.h). */
    UniqueFd token_lock;
    /* Who holds it (token-lock.h), mapped; null without the lock. */
    TokenLockRecord *token_holders = nullptr;

    /* What the main loop polls, and the workers among it.  Room is made as a
     * connection or a worker is added, where memory that runs out costs that
     * one only: the loop itself never allocates on its way to the wait. */
    std::vector<struct pollfd> poll_set;
    std::vector<Worker *> polled_set;

    /* Over tls:// nothing is committed before the client's certificate is
     * verified: connections go to the handshake process first, and come back
     * authenticated (daemon/handshake.cpp). */
    HandshakeProcess *handshaker = nullptr;
    /* It, and those before it that have not been reaped yet. */
    std::vector<std::unique_ptr<HandshakeProcess>> handshake_processes;
    int64_t handshaker_retry_at = 0;
    /* The connections in a handshake, by their token. */
    std::map<uint64_t, Pending> handshaking;
    uint64_t last_token = 0;
};

/* Room for `needed` elements, grown as push_back grows it. */
template <typename V> inline void make_room(V &v, size_t needed)
{
    if (v.capacity() < needed)
        v.reserve(std::max(needed, 2 * v.capacity()));
}

/* Room for `pending_count` connections and `worker_count` workers, and for
 * one handshake process more than there are. */
inline void make_poll_room(Supervisor &sv, size_t pending_count, size_t worker_count)
{
    size_t children = worker_count + sv.handshake_processes.size() + 1;
    make_room(sv.poll_set, 2 + pending_count + 2 * children);
    make_room(sv.polled_set, worker_count);
}

#endif
