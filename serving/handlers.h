/*
 * The handlers, one a call: each reads its call's arguments, calls the
 * module and writes the answer; and what every module call goes through.
 */
#ifndef TRV_RPC_HANDLERS_H
#define TRV_RPC_HANDLERS_H

#include "callstate.h"

#include <mutex>

typedef CK_RV (*TrvRpcHandler)(CallState *cs);
#define TRV_RPC_DECLARE_HANDLER(name) CK_RV rpc_##name(CallState *cs);
TRV_RPC_FUNCTIONS(TRV_RPC_DECLARE_HANDLER)
#undef TRV_RPC_DECLARE_HANDLER
/* The handler of each call id; row 0 is null. */
extern const TrvRpcHandler trv_rpc_handlers[TRV_RPC_CALL_MAX];

/* Closes the module's sessions on every slot with a token (a client's
 * C_Finalize, and the daemon when its last connection has ended). */
CK_RV trv_rpc_close_all_sessions(void);

/*
 * Set at start-up when the module refused OS locking (CKR_CANT_LOCK) and was
 * initialised without it: from then on no two calls into it may overlap, so
 * every module call takes `trv_module_lock`.  Written before the first
 * connection exists and read-only afterwards.
 */
extern bool trv_module_serialized;
extern std::mutex trv_module_lock;

#endif /* TRV_RPC_HANDLERS_H */
