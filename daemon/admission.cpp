/*
 * Admission: connections accepted, their peer checked and held, without
 * ever blocking on one client, until their application id and the start
 * of their first request are in.
 */
#include "admission.h"
#include "routing.h"
#include "worker-table.h"
#include "listener.h"
#include "rate-limit.h"
#include "registry.h"
#include "socket.h"
#include "keepalive.h"
#include "peer.h"
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <new>

namespace supervision {

/* Memory ran out while handling one event: that event's connection is
 * dropped, and the daemon goes on. */
void out_of_memory(void)
{
    static TrvRateLimit limit;
    trv_rpc_back_off();
    trv_rpc_warn_limited(&limit, "out of memory in the main process", "a connection was dropped");
}

/* A new connection among those that wait for their application id, or
 * closed when it is refused. */
void admit(Supervisor &sv, UniqueFd connection)
{
    Pending p;
    p.fd = std::move(connection);
    int fd = p.fd.get();
    p.deadline = trv_rpc_first_request_deadline();
    p.id_deadline = trv_rpc_monotonic_ns() + application_id_timeout_ns(sv.settings->first_request_timeout);
    if (!trv_rpc_peer_check(fd, &p.peer))
        return;
    p.peer_key = peer_limit_key(p.peer);
    /* Connections that have not said which application they are cost a
     * descriptor here each: one peer may not hold them all. */
    if (sv.pending.size() >= sv.max_pending) {
        peer_refused(PeerLimit::pending, trv_rpc_peer_describe(p.peer),
                     std::to_string(sv.max_pending) +
                         " connections wait for their application id already (PKCS11_DAEMON_MAX_PENDING)");
        return;
    }
    if (sv.pending_of.of(p.peer_key) >= sv.settings->max_pending_per_peer) {
        peer_refused(PeerLimit::pending_per_peer, trv_rpc_peer_describe(p.peer),
                     p.peer_key + " has " + std::to_string(sv.settings->max_pending_per_peer) +
                         " connections waiting for their application id already "
                         "(PKCS11_DAEMON_MAX_PENDING_PER_PEER)");
        return;
    }
    if (!p.peer.is_unix)
        trv_rpc_set_keepalive(fd);
    /* The list first: a tally that cannot grow takes the connection out
     * of it again. */
    make_poll_room(sv, sv.pending.size() + 1, sv.workers.size());
    sv.pending.push_back(std::move(p));
    try {
        sv.pending_of.add(sv.pending.back().peer_key);
    } catch (const std::bad_alloc &) {
        sv.pending.pop_back();
        throw;
    }
}

void accept_connections(Supervisor &sv)
{
    static TrvRateLimit limit;
    /* A burst is taken in one go, but a bounded one, so the workers'
     * messages are not kept waiting. */
    for (int i = 0; i < 64; ++i) {
        int fd = accept4(pkcs11_socket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED)
                return;
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
                trv_rpc_back_off();
            trv_rpc_warn_limited(&limit, "cannot accept pkcs11 connection", strerror(err));
            return;
        }
        /* Memory that runs out while the connection is taken in costs
         * that connection only. */
        try {
            admit(sv, UniqueFd(fd));
        } catch (const std::bad_alloc &) {
            out_of_memory();
        }
    }
}

/* Reads what has come of the application id; true when the connection is
 * done with here (routed or dropped).  Nothing is committed to a
 * connection before its first request has begun to arrive (a client
 * sends it with the id): one that ends after its id costs no worker. */
bool read_application_id(Supervisor &sv, Pending &p)
{
    if (p.got < sizeof(p.id)) {
        ssize_t n = recv(p.fd.get(), p.id + p.got, sizeof(p.id) - p.got, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return false;
        if (n <= 0) {
            if (n < 0)
                trv_rpc_warn("couldn't receive data: %s", strerror(errno));
            trv_rpc_warn("Can't read appid");
            p.fd.reset();
            return true;
        }
        p.got += (size_t)n;
        if (p.got < sizeof(p.id))
            return false;
    }
    char first;
    ssize_t n = recv(p.fd.get(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return false;
    if (n <= 0) {
        static TrvRateLimit limit;
        trv_rpc_warn_limited(&limit, "a connection ended after its application id",
                             n < 0 ? strerror(errno) : "before its first request");
        p.fd.reset();
        return true;
    }
    /* The worker reads the frames: the descriptor goes back to blocking
     * mode, which its connection thread expects. */
    fcntl(p.fd.get(), F_SETFL, fcntl(p.fd.get(), F_GETFL) & ~O_NONBLOCK);
    route(sv, p);
    return true;
}

void expire_pending(Supervisor &sv, int64_t now)
{
    for (Pending &p : sv.pending) {
        /* Once its id is in, a connection has the first request's time,
         * and ends as a worker's connection would at its end. */
        if (p.fd && p.got == sizeof(p.id) && now >= p.deadline) {
            static TrvRateLimit limit;
            std::string what = "closing a connection that sent no application identifier and first request "
                               "within " +
                               std::to_string(sv.settings->first_request_timeout) + " s";
            trv_rpc_warn_limited(&limit, what.c_str(), trv_rpc_peer_describe(p.peer).c_str());
            p.fd.reset();
        }
        if (p.fd && p.got < sizeof(p.id) && now >= p.id_deadline) {
            peer_refused(PeerLimit::id_deadline, trv_rpc_peer_describe(p.peer),
                         "no application id within " +
                             std::to_string(application_id_timeout_ns(sv.settings->first_request_timeout) / 1000000) +
                             " ms");
            p.fd.reset();
        }
    }
    for (const Pending &p : sv.pending)
        if (!p.fd)
            sv.pending_of.remove(p.peer_key);
    sv.pending.erase(std::remove_if(sv.pending.begin(), sv.pending.end(), [](const Pending &p) { return !p.fd; }),
                  sv.pending.end());
}

} // namespace supervision
