#include "peer-limits.h"

#include "rate-limit.h"
#include "metrics.h"

#include <algorithm>
#include <iterator>

std::string peer_limit_key(const TrvPeer &peer)
{
    return trv_rpc_peer_identity(peer);
}

namespace {

const int64_t kMicro = 1000000;

/* A bucket holds two seconds of its rate: a peer may start that many at
 * once after a quiet while. */
int64_t capacity(unsigned rate)
{
    return 2 * (int64_t)rate * kMicro;
}

} // namespace

void PeerRate::fill(Bucket &b, int64_t now_ns, unsigned rate)
{
    int64_t elapsed = now_ns - b.at_ns;
    /* Beyond two seconds every bucket is full: no product can overflow. */
    if (elapsed >= 2000000000 || elapsed < 0) {
        b.micro = capacity(rate);
    } else {
        /* rate * kMicro a second: rate * elapsed / 1000 a nanosecond. */
        b.micro = std::min(capacity(rate), b.micro + (int64_t)rate * elapsed / 1000);
    }
    b.at_ns = now_ns;
}

bool PeerRate::take(const std::string &key, int64_t now_ns, unsigned rate)
{
    if (rate == 0)
        return true;
    /* Full buckets are dropped once the table has doubled since the last
     * sweep: a cost that stays in proportion to the starts. */
    if (buckets_.size() >= 2 * swept_at_ + 64) {
        for (auto it = buckets_.begin(); it != buckets_.end();) {
            fill(it->second, now_ns, rate);
            it = it->second.micro >= capacity(rate) ? buckets_.erase(it) : std::next(it);
        }
        swept_at_ = buckets_.size();
    }
    auto found = buckets_.find(key);
    if (found == buckets_.end())
        found = buckets_.emplace(key, Bucket{capacity(rate), now_ns}).first;
    Bucket &b = found->second;
    fill(b, now_ns, rate);
    if (b.micro < kMicro)
        return false;
    b.micro -= kMicro;
    return true;
}

int64_t PeerRate::next_at(const std::string &key, int64_t now_ns, unsigned rate)
{
    auto found = buckets_.find(key);
    if (rate == 0 || found == buckets_.end())
        return now_ns;
    /* Asked of a copy, at no time before the bucket's own: a clock read
     * before the last take must not look like a bucket left two seconds. */
    Bucket b = found->second;
    now_ns = std::max(now_ns, b.at_ns);
    fill(b, now_ns, rate);
    if (b.micro >= kMicro)
        return now_ns;
    /* The fill is rate * elapsed / 1000 millionths a nanosecond; rounded
     * up, so that the bucket has its one by then. */
    return now_ns + ((kMicro - b.micro) * 1000 + rate - 1) / rate;
}

void peer_refused(PeerLimit limit, const std::string &who, const std::string &why)
{
    static TrvRateLimit limits[(int)PeerLimit::count];
    trv_rpc_count_refused(TRV_REFUSED_LIMITS);
    std::string what = "refusing connection of " + who;
    trv_rpc_warn_limited(&limits[(int)limit], what.c_str(), why.c_str());
}

// Seconds go in, nanoseconds come out, capped at two seconds: 10 gives 2000000000, 1 gives
// 1000000000.
int64_t application_id_timeout_ns(unsigned first_request_timeout)
{
    const int64_t id_timeout_ns = 2000000000;
    int64_t first = (int64_t)first_request_timeout * 1000000000;
    return first < id_timeout_ns ? first : id_timeout_ns;
}
