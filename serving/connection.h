/*
 * The body of every connection thread: the application identifier, then
 * framed requests answered one at a time, within the connection's time
 * limits, until the client goes away or anything fails.
 */
#ifndef TRV_RPC_CONNECTION_H
#define TRV_RPC_CONNECTION_H

#include "callstate.h"

/* The thread of a registry entry (`arg` its call state): the connection
 * served, then closed, and its end told. */
void *run_dispatch_thread(void *arg);
void run_dispatch_loop(CallState *cs);

#endif /* TRV_RPC_CONNECTION_H */
