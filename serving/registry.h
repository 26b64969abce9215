/*
 * The registry of connection threads: one entry a connection, linked while
 * its thread runs, and the calls that start, watch, shut down and join them.
 */
#ifndef TRV_RPC_REGISTRY_H
#define TRV_RPC_REGISTRY_H

#include "callstate.h"

#include <poll.h>
#include <pthread.h>
#include <vector>

typedef struct DispatchState {
    struct DispatchState *next;
    pthread_t thread;
    CallState cs;
    int socket;
    /* Set when the application identifier was read before the connection
     * was handed to its thread (it is then in `cs.appid`). */
    bool appid_known;
    /* CLOCK_MONOTONIC time, in nanoseconds, by which the connection must
     * have sent its identifier and its first complete request; 0 for no
     * limit. */
    int64_t first_request_deadline;
    /* Set by the connection thread as its very last step: it can be joined
     * without waiting. */
    std::atomic<bool> finished;
    /* Set by whoever tells the policy's connection_ended first that the
     * connection has ended: its thread at its end, or the watch that sees
     * the client hang up while the thread is inside the module. */
    std::atomic<bool> end_reported;
    /* Set, under the registry lock, once the idle time-out has chosen to
     * end this connection: the others no longer count on it. */
    bool idle_closing;
} DispatchState;

/* The module the handlers call. */
extern CK_FUNCTION_LIST_PTR pkcs11_module;
/* True while the module is finalised for its application's return
 * (TRV_RPC_FEATURE_REINIT): no request but a handshake reaches it. */
extern std::atomic<bool> pkcs11_module_finalized;
extern DispatchState *pkcs11_dispatchers;
extern pthread_mutex_t pkcs11_dispatchers_mutex;
/* Broadcast, under that lock, each time a connection's socket is closed. */
extern pthread_cond_t pkcs11_dispatcher_closed;

/* True from the start of trv_rpc_layer_uninitialize; read and written
 * under pkcs11_dispatchers_mutex. */
extern bool pkcs11_layer_closing;

/* Accepts a connection on the listening socket and starts its thread. */
void trv_rpc_layer_accept(void);
/* How many connections are open (their threads not finished). */
unsigned trv_rpc_layer_open_connections(void);
void trv_rpc_layer_uninitialize(void);
/* The first half of trv_rpc_layer_uninitialize: the listener closed and
 * every connection shut down, so that no new call starts; the threads are
 * joined by trv_rpc_layer_uninitialize.  In between, the module may be
 * finalised, which ends the calls that block inside it (a slot-event
 * wait) and would otherwise never let their threads be joined. */
void trv_rpc_layer_shut_down(void);
/* After trv_rpc_layer_shut_down: joins every connection thread but those
 * in C_WaitForSlotEvent, which C_Finalize is to end (no other call may
 * overlap C_Finalize). */
void trv_rpc_layer_join_all_but_slot_waits(void);
/* After the module's C_Finalize: waits up to `bound_ns` for the threads
 * still in the module (a slot-event wait that C_Finalize should have
 * ended) to finish.  False when some have not: their threads cannot be
 * joined, and the module cannot be unloaded under them. */
bool trv_rpc_layer_wait_finished(int64_t bound_ns);
/* The connections whose client may hang up while their thread is busy in
 * the module, as poll entries (POLLRDHUP) appended to `fds`. */
void trv_rpc_layer_watch(std::vector<struct pollfd> *fds);
/* After the poll of those entries: each connection whose client has gone
 * counts as ended (the policy's connection_ended, once per connection) though
 * its thread is still in the module. */
void trv_rpc_layer_note_hangups(const struct pollfd *fds, size_t count);

/* A worker's layer: the module, and no listener of its own. */
void trv_rpc_layer_attach(CK_FUNCTION_LIST_PTR module);
/* Serves an accepted connection whose identifier was already read, and
 * whose TLS handshake another process made when `tls` gives its keys.
 * Returns 0 after a warning when no thread could be started (the socket is
 * then closed). */
int trv_rpc_layer_adopt(int sock, uint64_t appid, int64_t first_request_deadline, const struct TrvTlsKeys *tls);
/* Joins and frees the entries of finished connection threads. */
void trv_rpc_layer_reap(void);
/* The deadline of a connection accepted now; 0 (none) when the policy
 * sets no first-request time-out. */
int64_t trv_rpc_first_request_deadline(void);

#endif /* TRV_RPC_REGISTRY_H */
