/*
 * An application as the daemon sees it on the wire, without the client
 * module: a connection that sends the application id and the handshake in
 * its first write, and plain calls on it.  The idle-connection and
 * new-application probes open many of them, each with the id they choose.
 */
#ifndef TRV_BENCH_WIRE_H
#define TRV_BENCH_WIRE_H

#include "bench-socket.h"

#include <cstdint>
#include <vector>

namespace trv_bench {

/* Connects to `where` as application `appid` and waits for the daemon's
 * answer to the handshake.  Returns the descriptor, or -1 when the daemon
 * refused or closed the connection; throws SetupError when the socket
 * cannot be reached at all. */
int connect_as_application(const Endpoint &where, uint64_t appid, std::vector<uint8_t> *buf);

/* One C_GetInfo on `fd`; false unless the answer is C_GetInfo's. */
bool call_get_info(int fd, std::vector<uint8_t> *buf);

} // namespace trv_bench

#endif
