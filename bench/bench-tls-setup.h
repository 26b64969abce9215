/*
 * What a new connection to a tls:// daemon costs, as the client module
 * opens one: TCP connect, the application id in the same write as the
 * ClientHello, the TLS 1.3 handshake (the daemon's certificate checked
 * against 127.0.0.1), and the exchange of the protocol's C_Initialize
 * inside TLS.  With a full handshake (certificates exchanged and verified
 * both ways, as a process's first connection does) and resuming the
 * session of the connection before (as the later connections of its pool
 * do).
 */
#ifndef TRV_BENCH_TLS_SETUP_H
#define TRV_BENCH_TLS_SETUP_H

#include "bench-applications.h"
#include "bench-socket.h"
#include "tls-common.h"

#include <cstdint>

namespace trv_bench {

struct TlsSetupResult {
    LatencySummary full;
    LatencySummary resumed;
    int failures = 0;
    /* Resumption offered but a full handshake made. */
    int not_resumed = 0;
};

/* `count` set-ups of each kind, taking turns, all of one application
 * (`appid`), whose worker a connection held open keeps alive throughout. */
TlsSetupResult measure_tls_setup(const Endpoint &where, const TrvTlsFiles &client, int count, uint64_t appid);

} // namespace trv_bench

#endif
