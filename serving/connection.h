/*
 * The body of every connection thread: the application identifier, then
 * framed requests answered one at a time, within the connection's time
 * limits, until the client goes away or anything fails.
 */
#ifndef TRV_RPC_CONNECTION_H
#define TRV_RPC_CONNECTION_H

#include "callstate.h"

/* Seconds a response may wait for its client to read any of it before the
 * connection is dropped (PKCS11_DAEMON_WRITE_TIMEOUT); 0 for no bound. */
extern unsigned trv_rpc_write_timeout;
/* Seconds a connection may wait for its next request, once its first is
 * in; 0 for ever.  A call in progress is never idle. */
extern unsigned trv_rpc_idle_timeout;
/* Seconds a new connection has for its identifier and first request. */
extern unsigned trv_rpc_first_request_timeout;

/* Whether the module's sessions are closed when the last connection ends
 * (one module for all clients); a worker, whose module ends with its
 * application, turns it off. */
extern bool trv_rpc_close_sessions_when_idle;
/* Called by every connection thread once its connection has ended, outside
 * any lock; null for none. */
extern void (*trv_rpc_connection_ended)(void);

/* The thread of a registry entry (`arg` its call state): the connection
 * served, then closed, and its end told. */
void *run_dispatch_thread(void *arg);
void run_dispatch_loop(CallState *cs);

#endif /* TRV_RPC_CONNECTION_H */
