/*
 * Switches on dead-peer detection for one TCP socket, with the timings from the header.
 */
#include "keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

bool trv_rpc_set_keepalive(int sock)
{
    int on = 1;
    int idle = TRV_RPC_KEEPALIVE_IDLE_S;
    int interval = TRV_RPC_KEEPALIVE_INTERVAL_S;
    int probes = TRV_RPC_KEEPALIVE_PROBES;
    unsigned user_timeout_ms = TRV_RPC_USER_TIMEOUT_S * 1000u;
    // The chain stops at the first refusal, leaving errno from that call and earlier options set.
    // Unanswered probes run out after 15 + 6 * 5 = 45 seconds, matching the user timeout.
    return setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) == 0 &&
           setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) == 0 &&
           setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) == 0 &&
           setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes)) == 0 &&
           setsockopt(sock, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof(user_timeout_ms)) == 0;
}
