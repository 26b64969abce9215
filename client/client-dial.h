/*
 * Dialling the daemon: the socket of a new connection, connected.
 *
 * A host name is looked up at every dial, so that a daemon that moved is
 * found again, and each of its addresses is tried in the order the
 * resolver gives.  TCP sockets get TCP_NODELAY (every request waits for
 * its answer) and keepalive; with a time-out every receive and send of the
 * socket, and the connect itself, is bounded by it.
 */
#ifndef TRV_CLIENT_DIAL_H
#define TRV_CLIENT_DIAL_H

#include "client-address.h"

#include <string>

namespace trv_client {

/* The connected socket, or -1 with the reason in `why`. */
int dial_daemon(const DaemonAddress &address, std::string *why);

/* Sets the bound on each receive and send of `fd`; 0 for none. */
void set_socket_timeout(int fd, unsigned timeout_ms);

} // namespace trv_client

#endif
