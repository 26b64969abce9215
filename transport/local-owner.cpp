#include "local-owner.h"

#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

namespace {

/* One end of the connection as the other end's socket knows it: the
 * family, address and port; an IPv4 address that a dual-stack socket
 * shows mapped into IPv6 is given as IPv4, which is what the client's
 * socket is. */
struct End {
    int family = 0;
    uint32_t addr[4] = {};
    uint16_t port = 0; /* network byte order */
};

bool read_end(const struct sockaddr_storage &storage, End *end)
{
    if (storage.ss_family == AF_INET) {
        const auto *in = reinterpret_cast<const struct sockaddr_in *>(&storage);
        end->family = AF_INET;
        memcpy(end->addr, &in->sin_addr, 4);
        end->port = in->sin_port;
        return true;
    }
    if (storage.ss_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(&storage);
        end->port = in6->sin6_port;
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            end->family = AF_INET;
            memcpy(end->addr, in6->sin6_addr.s6_addr + 12, 4);
        } else {
            end->family = AF_INET6;
            memcpy(end->addr, &in6->sin6_addr, 16);
        }
        return true;
    }
    return false;
}

/* The states of a TCP socket that a process owns. */
bool owned_state(uint8_t state)
{
    switch (state) {
    case TCP_ESTABLISHED:
    case TCP_SYN_SENT:
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
        return true;
    default:
        return false;
    }
}

} // namespace

bool trv_rpc_local_peer_owner(int sock, uid_t *uid)
{
    struct sockaddr_storage here, there;
    socklen_t len = sizeof(here);
    if (getsockname(sock, reinterpret_cast<struct sockaddr *>(&here), &len) < 0)
        return false;
    len = sizeof(there);
    if (getpeername(sock, reinterpret_cast<struct sockaddr *>(&there), &len) < 0)
        return false;
    End local, peer;
    if (!read_end(here, &local) || !read_end(there, &peer) || local.family != peer.family)
        return false;

    /* One netlink socket for the process, kept: a lookup then costs no
     * descriptor, which a daemon at its descriptor limit has none of. */
    static std::mutex lock;
    static int nl = -1;
    static uint32_t sequence = 0;
    std::lock_guard<std::mutex> hold(lock);
    if (nl < 0)
        nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0)
        return false;
    struct {
        struct nlmsghdr header;
        struct inet_diag_req_v2 req;
    } ask = {};
    ask.header.nlmsg_len = sizeof(ask);
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    ask.header.nlmsg_seq = ++sequence;
    ask.req.sdiag_family = (uint8_t)peer.family;
    ask.req.sdiag_protocol = IPPROTO_TCP;
    ask.req.idiag_states = ~0u;
    /* The peer's socket: its source is the peer's end, its destination
     * this one. */
    ask.req.id.idiag_sport = peer.port;
    ask.req.id.idiag_dport = local.port;
    memcpy(ask.req.id.idiag_src, peer.addr, sizeof(peer.addr));
    memcpy(ask.req.id.idiag_dst, local.addr, sizeof(local.addr));
    ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    struct sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    if (sendto(nl, &ask, sizeof(ask), 0, reinterpret_cast<struct sockaddr *>(&kernel), sizeof(kernel)) !=
        (ssize_t)sizeof(ask))
        return false;
    for (;;) {
        alignas(struct nlmsghdr) unsigned char answer[1024];
        ssize_t n = recv(nl, answer, sizeof(answer), 0);
        if (n < 0 && errno == EINTR)
            continue;
        const auto *h = reinterpret_cast<const struct nlmsghdr *>(answer);
        if (n <= 0 || !NLMSG_OK(h, (size_t)n))
            return false;
        /* An answer to an earlier question that was given up on. */
        if (h->nlmsg_seq != sequence)
            continue;
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(struct inet_diag_msg)))
            return false;
        const auto *msg = static_cast<const struct inet_diag_msg *>(NLMSG_DATA(h));
        /* Only a full socket has an owner: a peer in TIME_WAIT (it closed
         * first) is reported with uid 0, which it is not. */
        if (!owned_state(msg->idiag_state))
            return false;
        *uid = (uid_t)msg->idiag_uid;
        return true;
    }
}
