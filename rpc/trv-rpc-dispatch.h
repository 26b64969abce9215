/*
 * The daemon side of the RPC layer: the listener and its registry of
 * connection threads, the per-connection call state, the dispatcher, the
 * argument marshalling and the handlers.
 */
#ifndef TRV_RPC_DISPATCH_H
#define TRV_RPC_DISPATCH_H

#include "trv-rpc.h"

#include <pthread.h>

typedef struct CallState {
    TrvRpcMessage *req;
    TrvRpcMessage *resp;
    void *allocated;
    uint64_t appid;
    int sock;
} CallState;

typedef struct DispatchState {
    struct DispatchState *next;
    pthread_t thread;
    CallState cs;
    int socket;
} DispatchState;

/* ------------------------------------------------------------- listener */

extern CK_FUNCTION_LIST_PTR pkcs11_module;
extern int pkcs11_socket;
extern char pkcs11_socket_path[259];
extern DispatchState *pkcs11_dispatchers;
extern pthread_mutex_t pkcs11_dispatchers_mutex;

/* True from the start of trv_rpc_layer_uninitialize; read and written
 * under pkcs11_dispatchers_mutex. */
extern bool pkcs11_layer_closing;

int trv_rpc_layer_initialize(const char *prefix, CK_FUNCTION_LIST_PTR module);
void trv_rpc_layer_accept(void);
void trv_rpc_layer_uninitialize(void);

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
