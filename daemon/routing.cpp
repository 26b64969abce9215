/*
 * Routing: which worker serves a connection.  An application is the pair
 * (peer identity, 8-byte application id), and the certificate over tls://;
 * a new one takes a spare, within the bounds on applications and
 * connections.
 */
#include "routing.h"
#include "tls-setup.h"
#include "admission.h"
#include "handshake-broker.h"
#include "id-digest.h"
#include "spare-pool.h"
#include "worker-table.h"
#include "trv-log.h"
#include "socket.h"
#include <string.h>
#include <algorithm>
#include <new>

namespace supervision {

/* What tells applications apart; never printed, since over TCP the id
 * is what another client would need to reach the application. */
std::string application_key(const TrvPeer &peer, uint64_t appid)
{
    return trv_rpc_peer_identity(peer) + " id " + std::to_string(appid);
}

/* The application in log lines: its id as a short digest. */
std::string application_label(const TrvPeer &peer, uint64_t appid)
{
    return trv_rpc_peer_identity(peer) + " id " + daemon_id_digest(appid);
}

unsigned serving_applications(Supervisor &sv)
{
    return (unsigned)sv.applications.size();
}

namespace {

/* The worker of the connection's application, started (from the spare)
 * when the application is new.  Null with `*hold` set when the peer may
 * not start another application yet but the connection may wait for its
 * turn (or, `releasing` it, waits on); null alone when it is refused. */
Worker *worker_for(Supervisor &sv, const Pending &p, uint64_t appid, const std::string &certificate, bool releasing,
                   bool *hold)
{
    *hold = false;
    std::string key = application_key(p.peer, appid) + certificate;
    auto it = sv.applications.find(key);
    if (it != sv.applications.end())
        return it->second;
    std::string label = application_label(p.peer, appid) + (certificate.empty() ? "" : " cert " + certificate.substr(0, 16));
    if (serving_applications(sv) >= sv.settings->max_applications) {
        peer_refused(PeerLimit::applications, label,
                     std::to_string(sv.settings->max_applications) +
                         " applications are served already (PKCS11_DAEMON_MAX_APPLICATIONS)");
        return nullptr;
    }
    if (sv.applications_of.of(p.peer_key) >= sv.settings->max_applications_per_peer) {
        peer_refused(PeerLimit::applications_per_peer, label,
                     p.peer_key + " has " + std::to_string(sv.settings->max_applications_per_peer) +
                         " applications served already (PKCS11_DAEMON_MAX_APPLICATIONS_PER_PEER)");
        return nullptr;
    }
    /* Each new application costs a worker's start, which every other peer
     * waits beside: one peer may not start them without pause.  Up to a
     * second of its rate waits for its turn, in the order they came, so
     * that a loop that starts a process after another is slowed, not
     * refused; beyond that the peer is flooding, and refused. */
    unsigned rate = sv.settings->max_new_applications_per_peer;
    bool behind = !releasing && sv.held_of.of(p.peer_key) > 0;
    if (behind || !sv.new_applications_of.take(p.peer_key, trv_rpc_monotonic_ns(), rate)) {
        if (releasing ||
            (sv.held_of.of(p.peer_key) < rate && sv.held.size() < sv.max_pending)) {
            *hold = true;
            return nullptr;
        }
        peer_refused(PeerLimit::new_applications_per_peer, label,
                     p.peer_key + " starts new applications faster than " + std::to_string(rate) +
                         " a second (PKCS11_DAEMON_MAX_NEW_APPLICATIONS_PER_PEER)");
        return nullptr;
    }
    /* What takes memory comes before the spare is taken: memory that runs
     * out leaves no worker without its application. */
    std::string kept_key = key, peer_key = p.peer_key;
    auto slot = sv.applications.emplace(key, nullptr).first;
    try {
        sv.applications_of.add(peer_key);
    } catch (const std::bad_alloc &) {
        sv.applications.erase(slot);
        throw;
    }
    Worker *w = take_spare(sv);
    if (!w) {
        sv.applications_of.remove(peer_key);
        sv.applications.erase(slot);
        return nullptr;
    }
    slot->second = w;
    w->key = std::move(kept_key);
    w->label = std::move(label);
    w->peer_key = std::move(peer_key);
    trv_rpc_log("Application %s: worker %d", w->label.c_str(), (int)w->pid);
    return w;
}

/* Keeps `p` back until its peer may start another application. */
void hold_back(Supervisor &sv, Pending &p, uint64_t appid, const ChannelMessage *authenticated)
{
    HeldConnection h;
    h.appid = appid;
    h.authenticated = authenticated != nullptr;
    if (authenticated)
        h.auth.msg = *authenticated;
    int64_t now = trv_rpc_monotonic_ns();
    int64_t deadline = authenticated ? authenticated->first_request_deadline : p.deadline;
    h.request_left_ns = std::max<int64_t>(deadline - now, 0);
    sv.held_of.add(p.peer_key);
    try {
        sv.held.push_back(std::move(h));
    } catch (const std::bad_alloc &) {
        sv.held_of.remove(p.peer_key);
        throw;
    }
    std::string who = application_label(p.peer, appid);
    sv.held.back().p = std::move(p);
    std::string what = "holding back a new application of " + who;
    std::string why = sv.held.back().p.peer_key + " starts new applications faster than " +
                      std::to_string(sv.settings->max_new_applications_per_peer) +
                      " a second (PKCS11_DAEMON_MAX_NEW_APPLICATIONS_PER_PEER)";
    trv_rpc_warn_limited(&sv.held_warning, what.c_str(), why.c_str());
}

} // namespace

bool commit(Supervisor &sv, Pending &p, uint64_t appid, const ChannelMessage *authenticated, bool releasing)
{
    std::string certificate;
    if (authenticated) {
        static const char digits[] = "0123456789abcdef";
        for (unsigned char b : authenticated->fingerprint) {
            certificate += digits[b >> 4];
            certificate += digits[b & 15];
        }
    }
    if (sv.connection_budget != UINT64_MAX) {
        uint64_t total = 0, of_peer = 0;
        for (const auto &other : sv.workers) {
            total += other->connections;
            if (other->peer_key == p.peer_key)
                of_peer += other->connections;
        }
        if (total >= sv.connection_budget || of_peer >= sv.peer_connection_budget) {
            bool peer = of_peer >= sv.peer_connection_budget;
            peer_refused(peer ? PeerLimit::connections_per_peer : PeerLimit::connections_in_total,
                         application_label(p.peer, appid),
                         (peer ? p.peer_key + " holds " + std::to_string(of_peer)
                               : std::to_string(total)) +
                             " connections, what the daemon's task limit leaves for " +
                             (peer ? "one peer" : "all"));
            p.fd.reset();
            return false;
        }
    }
    bool hold;
    Worker *w = worker_for(sv, p, appid, certificate, releasing, &hold);
    if (!w && hold) {
        if (releasing)
            return true;
        hold_back(sv, p, appid, authenticated);
        return false;
    }
    if (!w) {
        p.fd.reset();
        return false;
    }
    if (w->connections >= sv.settings->max_connections) {
        peer_refused(PeerLimit::connections, w->label,
                     "it has " + std::to_string(sv.settings->max_connections) +
                         " connections already (PKCS11_DAEMON_MAX_CONNECTIONS)");
        p.fd.reset();
        return false;
    }
    Handover h;
    if (authenticated) {
        h.msg = *authenticated;
    } else {
        h.msg.kind = CHANNEL_CONNECTION;
        h.msg.appid = appid;
        h.msg.first_request_deadline = p.deadline;
    }
    h.fd = std::move(p.fd);
    try {
        w->queued.push_back(std::move(h));
    } catch (const std::bad_alloc &) {
        /* A worker taken for this connection has nothing left to serve. */
        if (w->connections == 0)
            retire(sv, w);
        throw;
    }
    w->connections++;
    if (w->ready)
        hand_over_queued(w);
    return false;
}

void release_held(Supervisor &sv, int64_t now)
{
    if (sv.held.empty())
        return;
    /* A peer whose oldest held connection must wait on holds back its
     * later ones too. */
    std::vector<std::string> waiting;
    for (auto it = sv.held.begin(); it != sv.held.end();) {
        HeldConnection &h = *it;
        if (std::find(waiting.begin(), waiting.end(), h.p.peer_key) != waiting.end()) {
            ++it;
            continue;
        }
        if (!trv_rpc_peer_gone(h.p.fd.get())) {
            int64_t deadline = now + h.request_left_ns;
            h.p.deadline = deadline;
            h.auth.msg.first_request_deadline = deadline;
            bool waits;
            try {
                waits = commit(sv, h.p, h.appid, h.authenticated ? &h.auth.msg : nullptr, true);
            } catch (const std::bad_alloc &) {
                /* That connection only: it is dropped as a new one would be. */
                waits = false;
                out_of_memory();
            }
            if (waits) {
                waiting.push_back(h.p.peer_key);
                ++it;
                continue;
            }
        }
        sv.held_of.remove(h.p.peer_key);
        it = sv.held.erase(it);
    }
}

int64_t next_release_at(Supervisor &sv, int64_t now)
{
    int64_t next = INT64_MAX;
    unsigned rate = sv.settings->max_new_applications_per_peer;
    for (const HeldConnection &h : sv.held)
        next = std::min(next, sv.new_applications_of.next_at(h.p.peer_key, now, rate));
    return next;
}

void route(Supervisor &sv, Pending &p)
{
    uint64_t appid;
    memcpy(&appid, p.id, sizeof(appid));
    /* The protocol's line shows the id whole: only on a Unix-domain
     * socket, where the id reaches nothing without the peer's uid. */
    if (p.peer.is_unix)
        trv_rpc_log("New session %d-%d", (int32_t)(appid >> 32), (int32_t)(uint32_t)appid);
    if (daemon_tls_wanted(*sv.settings))
        start_handshake(sv, p, appid);
    else
        commit(sv, p, appid, nullptr, false);
}

} // namespace supervision
