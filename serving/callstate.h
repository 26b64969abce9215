/*
 * A connection's call state: the request read, the answer built and the
 * blocks a handler allocates for the module's outputs, each charged to the
 * request, the process and the daemon, within their caps; and the
 * dispatcher, which hands a parsed request to its handler.
 */
#ifndef TRV_RPC_CALLSTATE_H
#define TRV_RPC_CALLSTATE_H

#include "trv-rpc.h"

#include <atomic>
#include <stdint.h>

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
    /* What the client's handshake and this daemon agreed on beyond the 67
     * calls (TRV_RPC_FEATURE_*); 0 for a client that asked for nothing. */
    uint32_t features;
    /* Set by this connection's C_Finalize that finalised the module for
     * the application's return (TRV_RPC_FEATURE_REINIT), until its
     * C_Initialize: the connection's next request is due by
     * `reinit_deadline` (CLOCK_MONOTONIC ns), which stays until the
     * module is initialised again. */
    bool awaiting_reinit;
    int64_t reinit_deadline;
} CallState;

/* Which bound of the serving policy (policy.h) a frame of `frame` bytes
 * meets beside what the connection holds already.  A frame as large as the
 * request cap always meets it: its answer needs room too. */
enum class CallRoom { fits, over_request_cap, no_room_for_answer, over_process_total, over_daemon_total };
CallRoom call_may_hold(CallState *cs, uint64_t frame);
/* What the requests of this process hold now, in bytes. */
uint64_t trv_rpc_memory_held(void);

/* -------------------------------------------- blocks and the dispatcher */

int call_init(CallState *cs);
void *call_alloc(CallState *cs, int length);
/* `count` elements of `size` bytes from call_alloc; null when the product
 * exceeds what call_alloc accepts (it never wraps). */
void *call_alloc_array(CallState *cs, uint64_t count, size_t size);
void call_reset(CallState *cs);
void call_uninit(CallState *cs);
int dispatch_call(CallState *cs);

#endif /* TRV_RPC_CALLSTATE_H */
