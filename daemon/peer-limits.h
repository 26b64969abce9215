/*
 * The bounds one peer meets in the main process: how many applications it
 * has served, how fast it starts new ones, how many of its connections
 * wait for their application id, and the one warning, at most once a second for each bound, that says who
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

/* How fast each peer starts new applications: a bucket per peer that
 * fills at `rate` a second up to twice that, and each new application
 * takes one from.  A peer whose bucket is full again is forgotten, so the
 * table holds only the peers that started applications of late. */
class PeerRate {
  public:
    /* Takes one for `key` at `now_ns` (CLOCK_MONOTONIC); false when its
     * bucket is empty.  A `rate` of 0 bounds nothing. */
    bool take(const std::string &key, int64_t now_ns, unsigned rate);
    /* When `key`'s bucket will next have one to take: `now_ns` when it
     * has one now. */
    int64_t next_at(const std::string &key, int64_t now_ns, unsigned rate);
    /* How many peers the table holds. */
    size_t size() const { return buckets_.size(); }

  private:
    struct Bucket {
        /* In millionths of a start, so that the fill is exact. */
        int64_t micro = 0;
        int64_t at_ns = 0;
    };
    /* `b` filled up to `now_ns`. */
    static void fill(Bucket &b, int64_t now_ns, unsigned rate);
    std::unordered_map<std::string, Bucket> buckets_;
    /* The table's size after its last sweep of full buckets. */
    size_t swept_at_ = 0;
};

/* The bounds a refusal names. */
enum class PeerLimit {
    applications,
    applications_per_peer,
    new_applications_per_peer,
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
