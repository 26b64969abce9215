#include "peer-limits.h"

#include "rate-limit.h"
#include "metrics.h"

std::string peer_limit_key(const TrvPeer &peer)
{
    return trv_rpc_peer_identity(peer);
}

void peer_refused(PeerLimit limit, const std::string &who, const std::string &why)
{
    static TrvRateLimit limits[(int)PeerLimit::count];
    trv_rpc_count_refused(TRV_REFUSED_LIMITS);
    std::string what = "refusing connection of " + who;
    trv_rpc_warn_limited(&limits[(int)limit], what.c_str(), why.c_str());
}

int64_t application_id_timeout_ns(unsigned first_request_timeout)
{
    const int64_t id_timeout_ns = 2000000000;
    int64_t first = (int64_t)first_request_timeout * 1000000000;
    return first < id_timeout_ns ? first : id_timeout_ns;
}
