/*
 * The body of every connection thread: the application identifier, then
 * length-framed requests answered one at a time by framed responses, until
 * the client goes away or anything fails.
 */
#include "connection.h"

#include "handlers.h"
#include "metrics.h"
#include "peer.h"
#include "policy.h"
#include "registry.h"
#include "socket.h"
#include "spin.h"
#include "tls-server.h"

#include <errno.h>
#include <stdlib.h>
#include <poll.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

static void warn_receive_failed(void)
{
    trv_rpc_warn("couldn't receive data: %s", strerror(errno));
}

/* Reads exactly `len` bytes, bounded by `deadline` when it is not 0: a
 * client that connects and then sends nothing, or a byte at a time, cannot
 * keep a thread and a descriptor for ever.  `*late` tells a missed
 * deadline. */
static int read_all_by(int sock, unsigned char *data, size_t len, int64_t deadline, bool *late)
{
    if (!deadline) {
        int got = trv_rpc_recv_exact(sock, data, len, 0);
        if (got < 0)
            warn_receive_failed();
        return got > 0;
    }
    while (len > 0) {
        if (!trv_rpc_wait_for(sock, POLLIN, deadline)) {
            *late = true;
            return 0;
        }
        ssize_t r = recv(sock, data, len, MSG_DONTWAIT);
        if (r == 0)
            return 0;
        if (r < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            warn_receive_failed();
            return 0;
        }
        data += r;
        len -= (size_t)r;
    }
    return 1;
}

/* Sends every byte of the pieces; a vanished peer fails with EPIPE and never
 * raises SIGPIPE. */
static int stall_ms(void)
{
    unsigned seconds = trv_rpc_serving_policy().write_timeout;
    return seconds ? (int)seconds * 1000 : -1;
}

void trv_rpc_write_stalled(void)
{
    trv_rpc_warn("dropping an answer that its client has not read for %u s (PKCS11_DAEMON_WRITE_TIMEOUT)",
                 trv_rpc_serving_policy().write_timeout);
}

static int send_all(int sock, struct iovec *iov, int n_iov)
{
    if (trv_rpc_send_all_within(sock, iov, n_iov, stall_ms()))
        return 1;
    if (errno == ETIMEDOUT)
        trv_rpc_write_stalled();
    else if (errno != EPIPE)
        trv_rpc_warn("couldn't send data: %s", strerror(errno));
    return 0;
}

/* The length field and the message go out in one gather write (in one
 * TLS record, when they fit). */
static int write_frame(CallState *cs, TrvRpcMessage *resp)
{
    unsigned char header[4];
    nib_buffer_encode_uint32(header, resp->buffer.length);
    struct iovec iov[2] = {{header, 4}, {resp->buffer.data, resp->buffer.length}};
    int count = resp->buffer.length ? 2 : 1;
    return cs->tls ? trv_rpc_tls_write(cs->tls, iov, count, stall_ms()) : send_all(cs->sock, iov, count);
}

/* The connection's bytes, from TLS or straight from the socket; a pause
 * longer than the socket's receive time-out is waited through. */
static int read_by(CallState *cs, unsigned char *data, size_t len, int64_t deadline, bool *late)
{
    if (!cs->tls)
        return read_all_by(cs->sock, data, len, deadline, late);
    int ok;
    while ((ok = trv_rpc_tls_read(cs->tls, data, len, deadline, late)) < 0) {
    }
    return ok;
}

static DispatchState *entry_of(CallState *cs)
{
    return reinterpret_cast<DispatchState *>(reinterpret_cast<char *>(cs) - offsetof(DispatchState, cs));
}

/* How many threads are closing the sessions that the last connection left;
 * guarded by the registry lock. */
static int idle_cleanup_running = 0;
static pthread_cond_t idle_cleanup_done = PTHREAD_COND_INITIALIZER;

/* Other threads read a connection's identifier and its request under the
 * registry lock (C_Finalize looks for the same application's waiting
 * connections), so both are published and withdrawn under that lock. */
static int publish_connection(CallState *cs, uint64_t appid)
{
    pthread_mutex_lock(&pkcs11_dispatchers_mutex);
    /* A new connection starts only once the sessions left by the previous
     * ones are closed, or its own first session could be among them. */
    while (idle_cleanup_running)
        pthread_cond_wait(&idle_cleanup_done, &pkcs11_dispatchers_mutex);
    cs->appid = appid;
    int ok = call_init(cs);
    pthread_mutex_unlock(&pkcs11_dispatchers_mutex);
    return ok;
}

static void withdraw_connection(CallState *cs)
{
    pthread_mutex_lock(&pkcs11_dispatchers_mutex);
    call_uninit(cs);
    pthread_mutex_unlock(&pkcs11_dispatchers_mutex);
}

/* The idle time-out ends idle connections but not the last one open: the
 * application's sessions and login (or, with one module for every client,
 * everyone's) last as long as a connection does, and one connection per
 * application is what a pool that waits keeps.  Decided under the registry
 * lock, so that of two that time out together one stays. */
static bool is_last_connection(CallState *cs)
{
    DispatchState *self = entry_of(cs);
    pthread_mutex_lock(&pkcs11_dispatchers_mutex);
    bool last = true;
    for (const DispatchState *ds = pkcs11_dispatchers; ds && last; ds = ds->next)
        if (ds != self && ds->socket != -1 && !ds->idle_closing)
            last = false;
    if (!last)
        self->idle_closing = true;
    pthread_mutex_unlock(&pkcs11_dispatchers_mutex);
    return last;
}

/* The socket's receive time-out passed without a request: true, with
 * `*late` set, when the connection ends for it; the last one waits on. */
static bool ends_when_idle(CallState *cs, bool *late)
{
    if (is_last_connection(cs))
        return false;
    *late = true;
    return true;
}

/* The next request's length field, once the first request is in: the
 * wait spins first as the connection's estimate allows.  TLS alone: on a
 * plain socket read_head_ahead takes the field and the message together. */
static int read_header_spinning(CallState *cs, unsigned char header[4], TrvSpin *spin, bool *late)
{
    TrvSpinWait wait(*spin);
    trv_rpc_tls_spin(cs->tls, wait);
    int ok;
    while ((ok = trv_rpc_tls_read(cs->tls, header, 4, 0, late)) < 0)
        if (ends_when_idle(cs, late))
            return 0;
    if (ok)
        wait.arrived();
    return ok;
}

/* The most of a request one receive takes beyond its length field: the
 * bytes of a next frame that come with it (a client that sends before it
 * has its answer) are kept for that frame, in a block of this size. */
static const uint32_t kReadAhead = 64 * 1024;

/* Bytes received with a frame that belong to the frames after it. */
struct Ahead {
    unsigned char *data = nullptr;
    uint32_t start = 0;
    uint32_t end = 0;
};

/* Up to `len` of the kept bytes into `to`; how many.  Once all are taken
 * the block is cleared: it may have held a PIN. */
static uint32_t take_ahead(Ahead *ahead, unsigned char *to, uint32_t len)
{
    uint32_t n = ahead->end - ahead->start < len ? ahead->end - ahead->start : len;
    if (!n)
        return 0;
    memcpy(to, ahead->data + ahead->start, n);
    ahead->start += n;
    if (ahead->start == ahead->end) {
        explicit_bzero(ahead->data, ahead->end);
        ahead->start = ahead->end = 0;
    }
    return n;
}

/* Keeps the `n` bytes at `from` (at most kReadAhead, the kept ones taken
 * already) for the next frames. */
static bool keep_ahead(Ahead *ahead, const unsigned char *from, uint32_t n)
{
    if (!ahead->data)
        ahead->data = static_cast<unsigned char *>(malloc(kReadAhead));
    if (!ahead->data) {
        trv_rpc_warn("error allocating buffer for message");
        return false;
    }
    memcpy(ahead->data, from, n);
    ahead->start = 0;
    ahead->end = n;
    return true;
}

static void free_ahead(Ahead *ahead)
{
    if (ahead->data) {
        explicit_bzero(ahead->data, kReadAhead);
        free(ahead->data);
    }
    *ahead = Ahead();
}

/* A frame's bytes: the kept ones first, then the connection's. */
static int read_frame_bytes(CallState *cs, Ahead *ahead, unsigned char *data, size_t len, int64_t deadline,
                            bool *late)
{
    uint32_t kept = take_ahead(ahead, data, len > UINT32_MAX ? UINT32_MAX : (uint32_t)len);
    return kept == len || read_by(cs, data + kept, len - kept, deadline, late);
}

/* The next request's length field on a plain socket, once the first
 * request is in, and in the same receive as much of its message as has
 * arrived, into the request buffer's room: one system call for an
 * ordinary request.  The wait spins first as the connection's estimate
 * allows.  `*body_got`: the message bytes now at the buffer's end, not yet
 * counted in its length (some may belong to the next frame). */
static int read_head_ahead(CallState *cs, unsigned char header[4], TrvSpin *spin, Ahead *ahead, bool *late,
                           uint32_t *body_got)
{
    *body_got = 0;
    uint32_t got = take_ahead(ahead, header, 4);
    if (got == 4)
        return 1;
    NibBuffer *buffer = &cs->req->buffer;
    /* Below the capacity, so that marking the bytes written never grows
     * the buffer. */
    uint32_t room = buffer->capacity > buffer->length ? buffer->capacity - buffer->length - 1 : 0;
    if (room > kReadAhead)
        room = kReadAhead;
    unsigned char *body = buffer->data + buffer->length;
    TrvSpinWait wait(*spin);
    while (got < 4) {
        struct iovec iov[2] = {{header + got, 4 - got}, {body, room}};
        ssize_t r = trv_spin_recv(wait, cs->sock, iov, room ? 2 : 1);
        if (r == 0)
            return 0;
        if (r < 0) {
            /* The socket's receive time-out: the idle time-out has passed
             * without a request. */
            if (errno == EAGAIN && got == 0 && ends_when_idle(cs, late))
                return 0;
            if (errno == EAGAIN)
                continue;
            warn_receive_failed();
            return 0;
        }
        if (got + (size_t)r > 4)
            *body_got = (uint32_t)(got + (size_t)r - 4);
        got = got + (size_t)r > 4 ? 4 : got + (uint32_t)r;
    }
    /* The received bytes are the buffer's to clear at its next reset. */
    if (*body_got)
        nib_buffer_reserve(buffer, buffer->length + *body_got);
    return 1;
}

enum class Frame { ended, read, too_large };

/* Reads and drops the `n` bytes of a frame that is not kept. */
static int skip_frame(CallState *cs, Ahead *ahead, uint32_t n, int64_t deadline, bool *late)
{
    unsigned char scratch[16 * 1024];
    while (n > 0) {
        uint32_t part = n < sizeof(scratch) ? n : (uint32_t)sizeof(scratch);
        if (!read_frame_bytes(cs, ahead, scratch, part, deadline, late))
            return 0;
        n -= part;
    }
    explicit_bzero(scratch, sizeof(scratch));
    return 1;
}

/* A TLS client on a plain listener: its ClientHello where the first
 * frame's length field belongs.  It gets the alert that tells its TLS
 * library this peer does not speak TLS, and the operator a warning. */
static bool refuse_tls_client(CallState *cs, const unsigned char header[4])
{
    if (cs->tls || !trv_tls_looks_like_client_hello(header))
        return false;
    TrvPeer peer;
    std::string who = trv_rpc_peer_identify(cs->sock, &peer) ? trv_rpc_peer_describe(peer) : "an unknown peer";
    trv_rpc_warn("closing the connection from %s: it begins a TLS handshake, and this daemon serves plain tcp:// "
                 "here, not tls://",
                 who.c_str());
    send(cs->sock, trv_tls_protocol_version_alert, sizeof(trv_tls_protocol_version_alert), MSG_NOSIGNAL);
    return true;
}

/* Why a frame of `n` bytes is answered CKR_DEVICE_MEMORY: the bound it
 * meets, in words true of its size. */
static void warn_no_room(CallRoom room, uint32_t n)
{
    const char *how = "is larger than", *setting = "PKCS11_DAEMON_MAX_REQUEST";
    const TrvServingPolicy &policy = trv_rpc_serving_policy();
    uint64_t bound = policy.max_request;
    if (room == CallRoom::no_room_for_answer) {
        how = "leaves no room for its answer within";
    } else if (room == CallRoom::over_process_total) {
        how = "would take this process's requests beyond";
        setting = "PKCS11_DAEMON_MAX_WORKER_MEMORY";
        bound = policy.max_memory;
    } else if (room == CallRoom::over_daemon_total) {
        how = "would take the workers' requests beyond";
        setting = "PKCS11_DAEMON_MAX_MEMORY";
        bound = policy.max_daemon_memory;
    }
    trv_rpc_warn("request of %u bytes %s %s (%llu bytes): answered CKR_DEVICE_MEMORY", n, how, setting,
                 (unsigned long long)bound);
}

/* Reads one frame into the request message. */
static Frame read_request(CallState *cs, int64_t deadline, bool *late, bool first, TrvSpin *spin, Ahead *ahead)
{
    unsigned char header[4];
    uint32_t early = 0;
    int ok = deadline  ? read_by(cs, header, 4, deadline, late)
             : cs->tls ? read_header_spinning(cs, header, spin, late)
                       : read_head_ahead(cs, header, spin, ahead, late, &early);
    if (!ok)
        return Frame::ended;
    if (first && refuse_tls_client(cs, header))
        return Frame::ended;
    uint32_t n = nib_buffer_decode_uint32(header);
    /* The wire's own limit first: a length past it ends the connection on
     * its 4 bytes, whatever the caps (a peer that announces 4 GiB is not
     * waited for). */
    if (n > TRV_RPC_MAX_REQUEST) {
        trv_rpc_warn("invalid message size from module: %u bytes", n);
        return Frame::ended;
    }
    NibBuffer *buffer = &cs->req->buffer;
    /* What came beyond this frame with it belongs to the next ones. */
    uint32_t in_frame = early < n ? early : n;
    if (early > in_frame && !keep_ahead(ahead, buffer->data + buffer->length + in_frame, early - in_frame))
        return Frame::ended;
    /* A frame below it that a cap refuses is answered, and the connection
     * goes on. */
    CallRoom room = call_may_hold(cs, n);
    if (room != CallRoom::fits) {
        warn_no_room(room, n);
        return skip_frame(cs, ahead, n - in_frame, deadline, late) ? Frame::too_large : Frame::ended;
    }
    nib_buffer_reserve(buffer, buffer->length + n);
    if (nib_buffer_failed(buffer)) {
        trv_rpc_warn("error allocating buffer for message");
        return Frame::ended;
    }
    if (n > in_frame &&
        !read_frame_bytes(cs, ahead, buffer->data + buffer->length + in_frame, n - in_frame, deadline, late))
        return Frame::ended;
    nib_buffer_add_empty(buffer, n);
    return Frame::read;
}

/* The answer to a request that was not kept: an error response. */
static int refuse_request(CallState *cs, CK_RV code)
{
    if (!trv_rpc_message_prep(cs->resp, TRV_RPC_CALL_ERROR, TRV_RPC_RESPONSE) ||
        !trv_rpc_message_write_ulong(cs->resp, code) || nib_buffer_failed(&cs->resp->buffer)) {
        trv_rpc_warn("out of memory responding with error");
        return 0;
    }
    return write_frame(cs, cs->resp);
}

static void warn_idle(void)
{
    trv_rpc_warn("closing a connection that sent no request for %u s (PKCS11_DAEMON_IDLE_TIMEOUT)",
                 trv_rpc_serving_policy().idle_timeout);
}

/* From the second request on, a blocking receive ends after the idle
 * time-out (one system call per connection, none per request). */
static void bound_idle_waits(int sock)
{
    unsigned seconds = trv_rpc_serving_policy().idle_timeout;
    if (!seconds)
        return;
    struct timeval tv = {(time_t)seconds, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

static void warn_late(void)
{
    trv_rpc_warn("closing a connection that sent no application identifier and first request within %u s",
                 trv_rpc_serving_policy().first_request_timeout);
}

void run_dispatch_loop(CallState *cs)
{
    TRV_ASSERT(cs);
    TRV_ASSERT(cs->sock != -1);
    DispatchState *ds = entry_of(cs);
    int64_t deadline = ds->first_request_deadline;
    bool late = false;

    uint64_t appid = cs->appid;
    if (!ds->appid_known) {
        if (!read_all_by(cs->sock, reinterpret_cast<unsigned char *>(&appid), sizeof(appid), deadline, &late)) {
            if (late)
                warn_late();
            else
                trv_rpc_warn("Can't read appid");
            return;
        }
        trv_rpc_log("New session %d-%d", (int32_t)(appid >> 32), (int32_t)(uint32_t)appid);
    }
    /* A connection handed on with its TLS keys had its handshake made. */
    if (!cs->tls && trv_rpc_tls_serving()) {
        cs->tls = trv_rpc_tls_accept(cs->sock, deadline, &late);
        if (!cs->tls) {
            trv_rpc_count_refused(TRV_REFUSED_TLS);
            if (late)
                warn_late();
            return;
        }
    }

    if (!publish_connection(cs, appid)) {
        trv_rpc_warn("out of memory");
        return;
    }
    TrvSpin spin;
    Ahead ahead;
    for (bool first = true;; first = false) {
        call_reset(cs);
        Frame frame = read_request(cs, deadline, &late, first, &spin, &ahead);
        if (frame == Frame::ended) {
            if (late && first) {
                warn_late();
            } else if (late && cs->reinit_deadline) {
                shutdown(cs->sock, SHUT_RDWR);
                trv_rpc_log("Closing the connection of application %d-%d: it did not initialise the module "
                            "again within %d ms",
                            (int32_t)(appid >> 32), (int32_t)(uint32_t)appid, kReinitWaitMs);
            } else if (late) {
                /* The client learns of it before anyone reads the log. */
                shutdown(cs->sock, SHUT_RDWR);
                warn_idle();
            }
            break;
        }
        /* Only the first request is bounded in time: later ones may follow
         * after any pause up to the idle time-out, but for the C_Initialize
         * awaited after a C_Finalize that finalised the module. */
        if (first)
            bound_idle_waits(cs->sock);
        deadline = cs->reinit_deadline;
        TrvSpinBusy busy;
        if (frame == Frame::too_large) {
            if (!refuse_request(cs, CKR_DEVICE_MEMORY))
                break;
            continue;
        }
        if (!trv_rpc_message_parse(cs->req, TRV_RPC_REQUEST))
            break;
        if (!dispatch_call(cs))
            break;
        if (!write_frame(cs, cs->resp))
            break;
        /* A module finalised for the application's return: its next
         * request has until the bound, however many come meanwhile. */
        deadline = cs->reinit_deadline;
    }
    free_ahead(&ahead);
    withdraw_connection(cs);
}

/* True when no other connection is open.  Called under the registry lock. */
static bool no_other_connection(const DispatchState *self)
{
    for (const DispatchState *ds = pkcs11_dispatchers; ds; ds = ds->next)
        if (ds != self && ds->socket != -1)
            return false;
    return true;
}

/* True when no other open connection has `self`'s application id.  Called
 * under the registry lock. */
static bool last_of_its_application(const DispatchState *self)
{
    for (const DispatchState *ds = pkcs11_dispatchers; ds; ds = ds->next)
        if (ds != self && ds->socket != -1 && ds->cs.appid == self->cs.appid)
            return false;
    return true;
}

void *run_dispatch_thread(void *arg)
{
    CallState *cs = static_cast<CallState *>(arg);
    TRV_ASSERT(cs);
    TRV_ASSERT(cs->sock != -1);
    trv_rpc_count_connection_opened();
    run_dispatch_loop(cs);

    /* The descriptor is closed and the entry marked in one step under the
     * registry lock: nobody may shut down a descriptor number that has been
     * closed and perhaps reused. */
    DispatchState *ds = entry_of(cs);
    trv_rpc_tls_free(cs->tls);
    cs->tls = nullptr;
    pthread_mutex_lock(&pkcs11_dispatchers_mutex);
    close(cs->sock);
    cs->sock = -1;
    ds->socket = -1;
    pthread_cond_broadcast(&pkcs11_dispatcher_closed);
    /* With one module for every client, all the module's sessions belong to
     * the daemon's clients.  When the last connection has gone, no
     * application is left to own one: sessions that an application left
     * behind (it ended without C_Finalize, or crashed) are closed, and with
     * them the token's login, which would otherwise let the next client use
     * private keys without a PIN.  The module is called outside the lock;
     * new connections wait for it at their start. */
    const TrvServingPolicy &policy = trv_rpc_serving_policy();
    bool cleanup = !policy.keep_sessions_when_idle && !pkcs11_layer_closing && no_other_connection(ds);
    if (cleanup)
        idle_cleanup_running++;
    /* One module for every client: this process alone sees an application
     * end (a worker's main process says so for its own). */
    bool application_ended = !policy.keep_sessions_when_idle && last_of_its_application(ds);
    pthread_mutex_unlock(&pkcs11_dispatchers_mutex);
    if (application_ended)
        trv_rpc_log("Application %d-%d ended: its last connection closed", (int32_t)(cs->appid >> 32),
                    (int32_t)(uint32_t)cs->appid);
    if (cleanup) {
        trv_rpc_close_all_sessions();
        pthread_mutex_lock(&pkcs11_dispatchers_mutex);
        idle_cleanup_running--;
        pthread_cond_broadcast(&idle_cleanup_done);
        pthread_mutex_unlock(&pkcs11_dispatchers_mutex);
    }
    trv_rpc_count_connection_closed();
    if (policy.connection_ended && !ds->end_reported.exchange(true))
        policy.connection_ended();
    ds->finished.store(true, std::memory_order_release);
    return nullptr;
}
