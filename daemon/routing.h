/*
 * Routing a connection whose application id is in to its application's
 * worker (main process).
 */
#ifndef TRV_DAEMON_ROUTING_H
#define TRV_DAEMON_ROUTING_H

#include "supervisor-state.h"

namespace supervision {

/* What tells applications apart; never printed, since over TCP the id
 * is what another client would need to reach the application. */
std::string application_key(const TrvPeer &peer, uint64_t appid);
/* The application in log lines: its id as a short digest. */
std::string application_label(const TrvPeer &peer, uint64_t appid);
unsigned serving_applications(Supervisor &sv);
/* The connection to its application's worker; `authenticated` carries
 * its certificate and TLS keys when it comes from the handshake process.
 * A new application whose peer may not start one yet is held back
 * (`sv.held`).  True only when `releasing` such a one that must wait on,
 * `p` left as it was. */
bool commit(Supervisor &sv, Pending &p, uint64_t appid, const ChannelMessage *authenticated, bool releasing);
/* The held connections whose peers may start applications again, handed
 * on; and when the next of them may be (INT64_MAX for none). */
void release_held(Supervisor &sv, int64_t now);
int64_t next_release_at(Supervisor &sv, int64_t now);
/* A connection whose id and first request have begun to arrive: to the
 * handshake process over tls://, else to its worker. */
void route(Supervisor &sv, Pending &p);

} // namespace supervision

#endif
