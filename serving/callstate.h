/*
 * The daemon side of the RPC layer: the listener and its registry of
 * connection threads, the per-connection call state, the dispatcher, the
 * argument marshalling and the handlers.
 */
#ifndef TRV_RPC_DISPATCH_H
#define TRV_RPC_DISPATCH_H

#include "trv-rpc.h"
#include "peer.h"
#include "socket.h"

#include <poll.h>
#include <pthread.h>
#include <vector>
#include <sys/types.h>

typedef struct CallState {
    TrvRpcMessage *req;
    TrvRpcMessage *resp;
    void *allocated;
    uint64_t appid;
    int sock;
    /* Bytes the current request's per-request blocks take. */
    uint64_t committed;
    /* Bytes the connection's two messages take (the frame read, the answer
     * built): with `committed`, what the request makes the daemon hold. */
    uint64_t held;
    /* The connection's TLS, null on plain sockets. */
    struct TrvTlsConnection *tls;
    /* True while the connection's thread is in C_WaitForSlotEvent, which
     * may block in the module until C_Finalize ends it. */
    std::atomic<bool> in_slot_wait;
} CallState;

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
    /* Set by whoever tells trv_rpc_connection_ended first that the
     * connection has ended: its thread at its end, or the watch that sees
     * the client hang up while the thread is inside the module. */
    std::atomic<bool> end_reported;
    /* Set, under the registry lock, once the idle time-out has chosen to
     * end this connection: the others no longer count on it. */
    bool idle_closing;
} DispatchState;

/* The most one request may make the daemon commit (frame and per-request
 * blocks together); beyond it the request is answered CKR_DEVICE_MEMORY and
 * the connection goes on. */
extern uint64_t trv_rpc_max_request;
/* The most the requests of all this process's connections may hold
 * together (frames, per-request blocks, answers); 0 for no bound. */
extern uint64_t trv_rpc_max_memory;
/* The most the requests of all the daemon's workers may hold together
 * (counted in the shared ledger, memory-ledger.h); 0 for no bound. */
extern uint64_t trv_rpc_max_daemon_memory;
/* Which bound a frame of `frame` bytes meets beside what the connection
 * holds already.  A frame as large as the request cap always meets it:
 * its answer needs room too. */
enum class CallRoom { fits, over_request_cap, no_room_for_answer, over_process_total, over_daemon_total };
CallRoom call_may_hold(CallState *cs, uint64_t frame);
/* What the requests of this process hold now, in bytes. */
uint64_t trv_rpc_memory_held(void);
/* Seconds a response may wait for its client to read any of it before the
 * connection is dropped (PKCS11_DAEMON_WRITE_TIMEOUT); 0 for no bound. */
extern unsigned trv_rpc_write_timeout;
/* Seconds a connection may wait for its next request, once its first is
 * in; 0 for ever.  A call in progress is never idle. */
extern unsigned trv_rpc_idle_timeout;
/* Seconds a new connection has for its identifier and first request. */
extern unsigned trv_rpc_first_request_timeout;

/* ------------------------------------------------------------- listener */

extern CK_FUNCTION_LIST_PTR pkcs11_module;
extern int pkcs11_socket;
extern char pkcs11_socket_path[259];
extern DispatchState *pkcs11_dispatchers;
extern pthread_mutex_t pkcs11_dispatchers_mutex;

/* True from the start of trv_rpc_layer_uninitialize; read and written
 * under pkcs11_dispatchers_mutex. */
extern bool pkcs11_layer_closing;

/* How the Unix-domain socket file is created. */
typedef struct TrvSocketOptions {
    mode_t mode;
    bool group_set;
    gid_t group;
} TrvSocketOptions;
extern TrvSocketOptions trv_rpc_socket_options;

/* Creates the listening socket for `prefix` and logs its address; -1 after
 * a warning.  Fills `pkcs11_socket_path`.  A live daemon on a Unix-domain
 * socket of that name, or a file of that name that is not a socket, is
 * refused; a stale socket is replaced. */
int trv_rpc_listen(const char *prefix);
/* Listens on a socket made by someone else (socket activation); `address`
 * is what "Listening on:" shows (after "tls://" when `tls`).  Its file, if
 * any, is left to its owner. */
int trv_rpc_listen_on(int sock, const char *address, bool tls);
/* Closes the listening socket and removes its file, if this daemon made it
 * and it is still there. */
void trv_rpc_unlisten(void);

int trv_rpc_layer_initialize(const char *prefix, CK_FUNCTION_LIST_PTR module);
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
/* The connections whose client may hang up while their thread is busy in
 * the module, as poll entries (POLLRDHUP) appended to `fds`. */
void trv_rpc_layer_watch(std::vector<struct pollfd> *fds);
/* After the poll of those entries: each connection whose client has gone
 * counts as ended (trv_rpc_connection_ended, once per connection) though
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
/* Whether the module's sessions are closed when the last connection ends
 * (one module for all clients); a worker, whose module ends with its
 * application, turns it off. */
extern bool trv_rpc_close_sessions_when_idle;
/* Called by every connection thread once its connection has ended, outside
 * any lock; null for none. */
extern void (*trv_rpc_connection_ended)(void);
/* True while the milliseconds-long back-off after a failed accept (no
 * descriptors, no memory) lasts; the accept loop leaves the listener alone
 * until then. */
bool trv_rpc_accept_backing_off(void);
/* How long that back-off lasts. */
#define TRV_RPC_ACCEPT_BACKOFF_MS 100
/* The longest a main thread waits without looking at its stop flag.  A
 * stop signal interrupts the wait; this bound, and the log hand-over after
 * every wait, are for a runtime that holds a signal back until the thread
 * next calls into it (ThreadSanitizer does, at a lock), where the flag
 * would otherwise never be cleared. */
#define TRV_RPC_IDLE_WAKE_MS 1000
/* Starts that back-off; for failures of the same kind elsewhere. */
void trv_rpc_back_off(void);
/* The deadline of a connection accepted now. */
int64_t trv_rpc_first_request_deadline(void);

/* A warning that repeats at most once a second. */
typedef struct TrvRateLimit {
    int64_t last;
    unsigned long suppressed;
} TrvRateLimit;
void trv_rpc_warn_limited(TrvRateLimit *limit, const char *what, const char *detail);


/* ------------------------------------------------------ connection loop */

void *run_dispatch_thread(void *arg);
void run_dispatch_loop(CallState *cs);
int read_all(int sock, unsigned char *data, size_t len);
int write_all(int sock, const unsigned char *data, size_t len);

/* ----------------------------------------------- call state, dispatcher */

int call_init(CallState *cs);
void *call_alloc(CallState *cs, int length);
/* `count` elements of `size` bytes from call_alloc; null when the product
 * exceeds what call_alloc accepts (it never wraps). */
void *call_alloc_array(CallState *cs, uint64_t count, size_t size);
void call_reset(CallState *cs);
void call_uninit(CallState *cs);
int dispatch_call(CallState *cs);

typedef CK_RV (*TrvRpcHandler)(CallState *cs);
#define TRV_RPC_DECLARE_HANDLER(name) CK_RV rpc_##name(CallState *cs);
TRV_RPC_FUNCTIONS(TRV_RPC_DECLARE_HANDLER)
#undef TRV_RPC_DECLARE_HANDLER
/* The handler of each call id; row 0 is null. */
extern const TrvRpcHandler trv_rpc_handlers[TRV_RPC_CALL_MAX];

/* --------------------------------------------------------- marshalling */

CK_RV proto_read_byte_array(CallState *cs, CK_BYTE_PTR *buffer, CK_ULONG *n_buffer);
CK_RV proto_read_byte_buffer(CallState *cs, CK_BYTE_PTR *buffer, CK_ULONG *n_buffer);
CK_RV proto_read_ulong_buffer(CallState *cs, CK_ULONG_PTR *buffer, CK_ULONG *n_buffer);
CK_RV proto_read_attribute_buffer(CallState *cs, CK_ATTRIBUTE_PTR *result, CK_ULONG *n_result);
CK_RV proto_read_attribute_array(CallState *cs, CK_ATTRIBUTE_PTR *result, CK_ULONG *n_result);
CK_RV proto_read_null_string(CallState *cs, CK_UTF8CHAR_PTR *val);
CK_RV proto_read_mechanism(CallState *cs, CK_MECHANISM_PTR mech);

CK_RV proto_write_byte_array(CallState *cs, CK_BYTE_PTR array, CK_ULONG len, CK_RV ret);
CK_RV proto_write_ulong_array(CallState *cs, CK_ULONG_PTR array, CK_ULONG len, CK_RV ret);
CK_RV proto_write_attribute_array(CallState *cs, CK_ATTRIBUTE_PTR array, CK_ULONG len, CK_RV ret);
CK_RV proto_write_info(CallState *cs, CK_INFO_PTR info);
CK_RV proto_write_slot_info(CallState *cs, CK_SLOT_INFO_PTR info);
CK_RV proto_write_token_info(CallState *cs, CK_TOKEN_INFO_PTR info);
CK_RV proto_write_mechanism_info(CallState *cs, CK_MECHANISM_INFO_PTR info);
CK_RV proto_write_session_info(CallState *cs, CK_SESSION_INFO_PTR info);

/* Closes the module's sessions on every slot with a token (a client's
 * C_Finalize, and the daemon when its last connection has ended). */
CK_RV trv_rpc_close_all_sessions(void);

/* ------------------------------------------------------- module access */

/*
 * Set at start-up when the module refused OS locking (CKR_CANT_LOCK) and was
 * initialised without it: from then on no two calls into it may overlap, so
 * every module call takes `trv_module_lock`.  Written before the first
 * connection exists and read-only afterwards.
 */
extern bool trv_module_serialized;
extern std::mutex trv_module_lock;

#endif /* TRV_RPC_DISPATCH_H */
