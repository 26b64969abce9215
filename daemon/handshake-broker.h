/*
 * The main process's broker to the handshake process of tls://.
 */
#ifndef TRV_DAEMON_HANDSHAKE_BROKER_H
#define TRV_DAEMON_HANDSHAKE_BROKER_H

#include "supervisor-state.h"

namespace supervision {

/* Starts the handshake process when there is none, over tls://, unless
 * one failed to start a moment ago. */
void keep_a_handshaker(Supervisor &sv, int64_t now);
/* The connection to the handshake process, to come back authenticated. */
void start_handshake(Supervisor &sv, Pending &p, uint64_t appid);
/* Reads what the handshake process's channel says: connections back. */
void read_handshake_channel(Supervisor &sv, HandshakeProcess *h);
/* A reaped handshake process's record, before it goes. */
void child_exited(Supervisor &sv, HandshakeProcess *h);

} // namespace supervision

#endif
