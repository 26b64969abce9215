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

/* The worker of the connection's application, started (from the spare)
 * when the application is new. */
Worker *worker_for(Supervisor &sv, const Pending &p, uint64_t appid, const std::string &certificate)
{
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
     * waits beside: one peer may not start them without pause. */
    unsigned rate = sv.settings->max_new_applications_per_peer;
    if (!sv.new_applications_of.take(p.peer_key, trv_rpc_monotonic_ns(), rate)) {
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

/* The connection to its application's worker; `authenticated` carries
 * its certificate and TLS keys when it comes from the handshake process. */
void commit(Supervisor &sv, Pending &p, uint64_t appid, const ChannelMessage *authenticated)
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
            return;
        }
    }
    Worker *w = worker_for(sv, p, appid, certificate);
    if (!w) {
        p.fd.reset();
        return;
    }
    if (w->connections >= sv.settings->max_connections) {
        peer_refused(PeerLimit::connections, w->label,
                     "it has " + std::to_string(sv.settings->max_connections) +
                         " connections already (PKCS11_DAEMON_MAX_CONNECTIONS)");
        p.fd.reset();
        return;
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
        commit(sv, p, appid, nullptr);
}

} // namespace supervision
