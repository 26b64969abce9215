/*
 * The bounds one peer meets in the main process: how many applications it
 * has served, how many of its connections wait for their application id,
 * and the one warning, at most once a second for each bound, that says who
 * was refused and by which setting.
 */
#ifndef TRV_DAEMON_PEER_LIMITS_H
#define TRV_DAEMON_PEER_LIMITS_H

#include "peer.h"

#include <stdint.h>
#include <string>
#include <unordered_map>

/* The identity per-peer bounds count by: the uid on a Unix-domain socket,
 * the address on TCP; on TLS whatever identity the connection has when it
 * is routed. */
std::string peer_limit_key(const TrvPeer &peer);

/* How many things each peer holds. */
class PeerTally {
  public:
    unsigned of(const std::string &key) const
    {
        auto it = counts_.find(key);
        return it == counts_.end() ? 0 : it->second;
    }
    void add(const std::string &key) { ++counts_[key]; }
    void remove(const std::string &key)
    {
        auto it = counts_.find(key);
        if (it != counts_.end() && --it->second == 0)
            counts_.erase(it);
    }
    void clear() { counts_.clear(); }

  private:
    std::unordered_map<std::string, unsigned> counts_;
};

/* The bounds a refusal names. */
enum class PeerLimit {
    applications,
    applications_per_peer,
    connections,
    connections_per_peer,
    connections_in_total,
    pending,
    pending_per_peer,
    id_deadline,
    worker_busy,
    count,
};

/* "refusing connection of WHO: WHY", held to once a second for each bound
 * (the count of those left out comes with the next). */
void peer_refused(PeerLimit limit, const std::string &who, const std::string &why);

/* Milliseconds a new connection has for its 8-byte application id: short,
 * since a client sends it with its first bytes; never beyond the first
 * request's own bound. */
int64_t application_id_timeout_ns(unsigned first_request_timeout);

#endif
