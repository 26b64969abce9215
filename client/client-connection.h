/*
 * One connection to the daemon: the socket and the two messages that every
 * call on it reuses.
 *
 * A connection starts with the application identifier and the handshake
 * (the protocol's C_Initialize) and then carries one request and its
 * response at a time.  Any failure of the socket or of the framing leaves
 * the connection unusable; its owner closes it.
 */
#ifndef TRV_CLIENT_CONNECTION_H
#define TRV_CLIENT_CONNECTION_H

#include "client-address.h"
#include "client-tls.h"
#include "spin.h"
#include "trv-rpc.h"

namespace trv_client {

/* A byte array that a request sends from the application's own buffer
 * instead of a copy in its message: its bytes go out after the first
 * `offset` bytes of the message written so far. */
struct LentBytes {
    uint32_t offset;
    const unsigned char *data;
    uint32_t len;
};

/* A request has at most two byte arrays (C_Verify: data and signature). */
const int kMaxLentBytes = 2;

/* An application buffer that a large "ay" answer may be received into
 * straight from the socket, instead of into the response message and then
 * copied.  `delivered` says it happened: the message then holds only the
 * fields before the bytes (header, presence byte and length). */
struct InPlaceOutput {
    unsigned char *dest = nullptr;
    uint32_t room = 0;
    bool delivered = false;
    uint32_t delivered_len = 0;
};

struct Connection {
    int fd = -1;
    TrvRpcMessage *req = nullptr;
    TrvRpcMessage *resp = nullptr;
    /* The module generation (see client-state) the connection was opened
     * in; a connection of an older one is never reused. */
    uint64_t generation = 0;
    /* The thread that returned it to the pool last (see pool_borrow). */
    const void *last_user = nullptr;
    /* CLOCK_MONOTONIC nanoseconds when it was last returned to the pool. */
    int64_t idle_since_ns = 0;
    /* Every open connection is on one list, for fork (see below). */
    Connection *prev_open = nullptr;
    Connection *next_open = nullptr;
    /* The request's lent byte arrays, in message order; emptied when a
     * call starts. */
    LentBytes lent[kMaxLentBytes];
    int n_lent = 0;
    uint64_t lent_total = 0;
    /* The request's output buffer, when its answer may go there directly;
     * cleared when a call starts. */
    InPlaceOutput in_place;
    /* PKCS11_DAEMON_TIMEOUT, which bounds every receive and send; 0 for
     * none. */
    unsigned timeout_ms = 0;
    /* The current call's deadline (CLOCK_MONOTONIC ns; 0 for none), and
     * the time-out the socket now has: the socket's time-out counts per
     * system call, so it is lowered to what is left of the call's time as
     * the call goes on. */
    int64_t deadline_ns = 0;
    unsigned armed_ms = 0;
    bool unbounded = false;
    /* tls://: the connection's TLS, the buffer that gathers a frame into
     * one record, and the set-up it came from. */
    SSL *ssl = nullptr;
    unsigned char *tls_out = nullptr;
    std::shared_ptr<ClientTls> tls;
    /* What the daemon agreed to in the handshake beyond the 67 calls
     * (TRV_RPC_FEATURE_*); 0 for a daemon that knows only those. */
    uint32_t features = 0;
    /* How long this connection's answers take, by function (the
     * handshake's in 0), for spinning before a receive blocks. */
    TrvSpin spin[TRV_RPC_CALL_MAX];
};

/* Why opening a connection failed. */
enum class OpenFailure { None, Memory, Connect, Tls, Handshake };

struct OpenResult {
    OpenFailure failure = OpenFailure::None;
    /* A refused handshake: the daemon's code. */
    CK_RV daemon_rv = CKR_OK;
    /* A failed connect or TLS handshake: why, in words. */
    std::string why;
};

/*
 * Connects to `address`, sends `appid` and the handshake, and waits for the
 * daemon to accept it.  On failure returns null and says why in `result`.
 */
Connection *connection_open(const DaemonAddress &address, uint64_t appid, OpenResult *result);

/* A call starts on `c`: no byte array lent, no output buffer offered. */
inline void connection_start_call(Connection *c)
{
    c->n_lent = 0;
    c->lent_total = 0;
    c->in_place = InPlaceOutput();
}

/*
 * The handshake again on a connection that is open already (its C_Finalize
 * finalised the module, TRV_RPC_FEATURE_REINIT), with what the daemon
 * agrees to now in `c->features`.  CKR_OK when the daemon accepted it,
 * else its code or CKR_DEVICE_ERROR; the connection is then unusable.
 */
CK_RV connection_handshake_again(Connection *c);

/*
 * Sends the request in `c->req`, with its lent byte arrays, as one frame
 * and receives the response frame into `c->resp` (not yet parsed), the
 * bytes of a large answer into `c->in_place` when it names a buffer and the
 * answer fits it.  False when the socket or the framing fails; the
 * connection is then unusable.
 */
bool connection_exchange(Connection *c);

/* After a failed exchange: whether the call's PKCS11_DAEMON_TIMEOUT had
 * passed, the daemon silent. */
bool connection_out_of_time(const Connection *c);

/* Lifts the time-out for a call that may rightly wait as long as it
 * takes (a blocking slot wait), or puts it back. */
void connection_wait_unbounded(Connection *c, bool unbounded);

/* Shuts the socket down in both directions, which wakes a thread waiting on
 * it; the owner still closes it. */
void connection_interrupt(int fd);

void connection_close(Connection *c);

/* Around fork: the list of open connections is held while the process
 * forks, and in the child every connection still open (those of calls
 * that other threads of the parent had in flight among them) has its
 * descriptor closed without a word written: it is the parent's
 * conversation.  Their memory stays; the child never uses them. */
void connections_before_fork();
void connections_after_fork_in_parent();
void connections_after_fork_in_child();

} // namespace trv_client

#endif
