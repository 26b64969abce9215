/*
 * What the serving layer of a process allows its connections and does at
 * their end: the caps on what requests may hold, the time-outs, the spin
 * before a receive blocks and the sessions left by the last connection.
 * The process sets it once, from its settings, before its first connection,
 * and nothing changes it afterwards; the connection threads read it
 * without a lock.
 */
#ifndef TRV_RPC_POLICY_H
#define TRV_RPC_POLICY_H

#include "trv-pkcs11.h"

#include <stdint.h>

/* A zero-filled policy bounds nothing, never spins and closes the
 * sessions that the last connection leaves. */
struct TrvServingPolicy {
    /* The most one request may make the daemon commit (frame, per-request
     * blocks and answer together); beyond it the request is answered
     * CKR_DEVICE_MEMORY and the connection goes on; 0 for no bound. */
    uint64_t max_request;
    /* The most the requests of all this process's connections may hold
     * together (frames, per-request blocks, answers); 0 for no bound. */
    uint64_t max_memory;
    /* The most the requests of all the daemon's workers may hold together,
     * counted in the shared ledger (memory-ledger.h) once the process has
     * joined it; 0 for no bound. */
    uint64_t max_daemon_memory;
    /* Seconds a response may wait for its client to read any of it before
     * the connection is dropped (PKCS11_DAEMON_WRITE_TIMEOUT); 0 for no
     * bound. */
    unsigned write_timeout;
    /* Seconds a connection may wait for its next request, once its first
     * is in; 0 for ever.  A call in progress is never idle. */
    unsigned idle_timeout;
    /* Seconds a new connection has for its identifier and first request;
     * 0 for no bound. */
    unsigned first_request_timeout;
    /* The most microseconds a connection's thread spins for the next
     * request before it blocks (spin.h); 0 for none. */
    unsigned spin_us;
    /* Set where the module ends with its application (a worker): the
     * sessions that the last connection leaves are the module's own end's
     * to close.  Clear with one module for every client, where they are
     * closed when the last connection ends. */
    bool keep_sessions_when_idle;
    /* Called by every connection thread once its connection has ended,
     * outside any lock; null for none. */
    void (*connection_ended)(void);
    /* Set where the module is one application's alone (a worker), for
     * TRV_RPC_FEATURE_REINIT: the module's C_Finalize, and its C_Initialize
     * again, each called by the connection thread of the application's
     * request with `module_owner`; null elsewhere, where the feature is
     * never agreed. */
    CK_RV (*finalize_module)(void *module_owner);
    CK_RV (*initialize_module)(void *module_owner);
    void *module_owner;
};

/* How long a connection whose C_Finalize finalised the module
 * (TRV_RPC_FEATURE_REINIT) waits for its C_Initialize; then it is closed,
 * and the worker of an application that did not come back ends with it. */
constexpr int kReinitWaitMs = 1000;

/* Sets the policy of this process; before the first connection. */
void trv_rpc_serving_set_policy(const TrvServingPolicy &policy);
/* The policy in force. */
const TrvServingPolicy &trv_rpc_serving_policy(void);

#endif /* TRV_RPC_POLICY_H */
