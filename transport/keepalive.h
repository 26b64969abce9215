/*
 * Dead peers on TCP.  A host that vanishes (powered off, its network
 * gone) sends nothing, not even a reset: without help, a connection to it
 * waits for ever, in the daemon's connection thread as in a client's call.
 * Keepalive probes an idle connection, and TCP_USER_TIMEOUT bounds how long
 * sent data may stay unacknowledged, so that such a connection fails
 * within a minute while a peer that is merely slow to answer (a long key
 * generation, a blocking slot wait) keeps its connection: its kernel
 * answers the probes.
 */
#ifndef TRV_RPC_KEEPALIVE_H
#define TRV_RPC_KEEPALIVE_H

/* Seconds of silence before the first probe, between probes, and the
 * bound on unacknowledged data and unanswered probes. */
enum {
    TRV_RPC_KEEPALIVE_IDLE_S = 15,
    TRV_RPC_KEEPALIVE_INTERVAL_S = 5,
    TRV_RPC_KEEPALIVE_PROBES = 6,
    TRV_RPC_USER_TIMEOUT_S = 45,
};

/* Sets keepalive and the user timeout on a TCP socket; false when the
 * system refused one of them (errno says why). */
bool trv_rpc_set_keepalive(int sock);

#endif
