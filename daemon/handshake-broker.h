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
/* What the handshake process said of a connection. */
void handshake_done(Supervisor &sv, ChannelMessage &msg, int fd);

} // namespace supervision

#endif
