/*
 * Tells who is at the other end of an accepted socket and decides whether that peer may stay.
 * trv_rpc_peer_admit runs trv_rpc_peer_check, which fills a TrvPeer from what the kernel reports
 * and then holds it against the allow-list; a TCP connection that passes gets keepalive. The list
 * is process-wide state filled by trv_rpc_allow_parse, and no lock guards it, so parsing has to be
 * over before other threads check peers. The identity and description strings are built from the
 * filled TrvPeer alone.
 */
#include "peer.h"

#include "trv-log.h"
#include "keepalive.h"
#include "local-owner.h"

#include <arpa/inet.h>
#include <errno.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <vector>

namespace {

std::vector<uid_t> allowed_uids;
std::vector<gid_t> allowed_gids;
bool allow_set = false;

// Digits only, checked first because strtoul would also take blanks and a sign. Its overflow shows
// only in errno, hence the reset. 4294967295 is refused: as a uid_t it is -1, the value that
// stands for no id.
bool parse_id(const std::string &text, unsigned long *out)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    *out = strtoul(text.c_str(), nullptr, 10);
    return errno == 0 && *out < (unsigned long)(uid_t)-1;
}

bool add_entry(const std::string &entry, std::string *why)
{
    // Splits at the first colon. An entry without one gets an empty value, and like "uid:12x" it
    // matches no branch and ends in the error below.
    size_t colon = entry.find(':');
    std::string kind = entry.substr(0, colon == std::string::npos ? entry.size() : colon);
    std::string value = colon == std::string::npos ? "" : entry.substr(colon + 1);
    unsigned long id;
    if (kind == "uid" && parse_id(value, &id)) {
        allowed_uids.push_back((uid_t)id);
    } else if (kind == "gid" && parse_id(value, &id)) {
        allowed_gids.push_back((gid_t)id);
    } else if (kind == "user" && !value.empty()) {
        struct passwd *pw = getpwnam(value.c_str());
        if (!pw) {
            *why = "no such user: " + value;
            return false;
        }
        allowed_uids.push_back(pw->pw_uid);
    } else if (kind == "group" && !value.empty()) {
        struct group *gr = getgrnam(value.c_str());
        if (!gr) {
            *why = "no such group: " + value;
            return false;
        }
        allowed_gids.push_back(gr->gr_gid);
    } else {
        *why = "not uid:N, user:NAME, gid:N or group:NAME: " + entry;
        return false;
    }
    return true;
}

bool has(const std::vector<gid_t> &ids, gid_t id)
{
    for (gid_t g : ids)
        if (g == id)
            return true;
    return false;
}

/* The peer's supplementary groups, as the kernel recorded them when it
 * connected. */
bool in_allowed_supplementary_group(int sock)
{
    // Room for 256 groups; for a peer with more the call fails and its supplementary groups admit
    // nothing.
    gid_t groups[256];
    socklen_t len = sizeof(groups);
    if (getsockopt(sock, SOL_SOCKET, SO_PEERGROUPS, groups, &len) < 0)
        return false;
    for (size_t i = 0; i < len / sizeof(gid_t); ++i)
        if (has(allowed_gids, groups[i]))
            return true;
    return false;
}

// Takes an IPv4 or IPv6 address only, since every family but AF_INET is read as sockaddr_in6. The
// whole 127 block counts, also when it is mapped into IPv6, where its first byte is byte 12.
bool is_loopback(const struct sockaddr &any)
{
    if (any.sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const struct sockaddr_in &>(any).sin_addr.s_addr) >> 24) == 127;
    const struct in6_addr &a = reinterpret_cast<const struct sockaddr_in6 &>(any).sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
}

} // namespace

bool trv_rpc_peer_identify(int sock, TrvPeer *peer)
{
    union {
        struct sockaddr any;
        struct sockaddr_in in;
        struct sockaddr_in6 in6;
        struct sockaddr_storage storage;
    } addr;
    socklen_t len = sizeof(addr);
    // The socket's own address gives the family first, even for a TCP peer that has gone, for
    // which getpeername then fails with ENOTCONN.
    if (getsockname(sock, &addr.any, &len) < 0)
        return false;
    if (addr.any.sa_family == AF_UNIX) {
        struct ucred cred;
        socklen_t clen = sizeof(cred);
        if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &clen) < 0)
            return false;
        peer->is_unix = true;
        peer->uid = cred.uid;
        peer->gid = cred.gid;
        peer->pid = cred.pid;
        return true;
    }
    // getsockname cut len down to the size of the local address, so it is set back before the next
    // call.
    len = sizeof(addr);
    if (getpeername(sock, &addr.any, &len) < 0)
        return false;
    char text[INET6_ADDRSTRLEN] = "";
    if (addr.any.sa_family == AF_INET) {
        inet_ntop(AF_INET, &addr.in.sin_addr, text, sizeof(text));
        peer->port = ntohs(addr.in.sin_port);
    } else if (addr.any.sa_family == AF_INET6) {
        /* An IPv4 client of a dual-stack listener is the same peer as on
         * an IPv4 listener. */
        if (IN6_IS_ADDR_V4MAPPED(&addr.in6.sin6_addr))
            inet_ntop(AF_INET, addr.in6.sin6_addr.s6_addr + 12, text, sizeof(text));
        else
            inet_ntop(AF_INET6, &addr.in6.sin6_addr, text, sizeof(text));
        peer->port = ntohs(addr.in6.sin6_port);
    } else {
        return false;
    }
    peer->is_unix = false;
    peer->address = text;
    /* A peer on this host is also the user that owns its socket; on the
     * loopback addresses, which only this host's processes reach, one
     * whose owner cannot be told is not admitted. */
    peer->local = trv_rpc_local_peer_owner(sock, &peer->uid);
    if (!peer->local && is_loopback(addr.any)) {
        // Makes trv_rpc_peer_check log this like a client that has left, whatever errno the owner
        // lookup set.
        errno = ENOTCONN;
        return false;
    }
    return true;
}

std::string trv_rpc_peer_identity(const TrvPeer &peer)
{
    if (peer.is_unix)
        return "uid " + std::to_string(peer.uid);
    if (peer.local)
        return "ip " + peer.address + " uid " + std::to_string(peer.uid);
    return "ip " + peer.address;
}

std::string trv_rpc_peer_describe(const TrvPeer &peer)
{
    if (peer.is_unix)
        return "uid " + std::to_string(peer.uid) + " pid " + std::to_string(peer.pid);
    if (peer.address.find(':') != std::string::npos)
        return "[" + peer.address + "]:" + std::to_string(peer.port);
    return peer.address + ":" + std::to_string(peer.port);
}

bool trv_rpc_allow_parse(const char *text, std::string *why)
{
    allowed_uids.clear();
    allowed_gids.clear();
    allow_set = false;
    std::string all = text ? text : "";
    size_t at = 0;
    // Commas and blanks both end an entry, and empty ones are skipped: in "uid:0, gid:5" the first
    // ends at 5, position 6 is a blank with nothing before it, and the next starts at 7.
    while (at < all.size()) {
        size_t end = all.find_first_of(", \t", at);
        if (end == std::string::npos)
            end = all.size();
        if (end > at) {
            if (!add_entry(all.substr(at, end - at), why))
                return false;
            allow_set = true;
        }
        at = end + 1;
    }
    return true;
}

bool trv_rpc_allow_is_set(void)
{
    return allow_set;
}

bool trv_rpc_peer_allowed(int sock, const TrvPeer &peer)
{
    if (!allow_set)
        return true;
    // Even a local TCP peer with a known uid is refused here once a list is set.
    if (!peer.is_unix)
        return false;
    for (uid_t u : allowed_uids)
        if (u == peer.uid)
            return true;
    // The primary gid is already in the peer; the system call for the others is made only when
    // nothing else matched.
    return has(allowed_gids, peer.gid) || in_allowed_supplementary_group(sock);
}

std::atomic<uint64_t> trv_rpc_allow_refusals{0};

bool trv_rpc_peer_check(int sock, TrvPeer *peer)
{
    if (!trv_rpc_peer_identify(sock, peer)) {
        /* A TCP client that has already gone has no address any more: it
         * left before its identifier was read. */
        if (errno == ENOTCONN)
            trv_rpc_warn("Can't read appid");
        else
            trv_rpc_warn("refused a connection whose peer cannot be identified: %s", strerror(errno));
        return false;
    }
    if (!trv_rpc_peer_allowed(sock, *peer)) {
        // Relaxed is enough for a counter that orders no other data.
        trv_rpc_allow_refusals.fetch_add(1, std::memory_order_relaxed);
        trv_rpc_warn("refused connection from uid %u pid %d: not in PKCS11_DAEMON_ALLOW", (unsigned)peer->uid,
                     (int)peer->pid);
        return false;
    }
    trv_rpc_log("New connection from %s", trv_rpc_peer_describe(*peer).c_str());
    return true;
}

bool trv_rpc_peer_admit(int sock)
{
    TrvPeer peer;
    if (!trv_rpc_peer_check(sock, &peer))
        return false;
    if (!peer.is_unix)
        trv_rpc_set_keepalive(sock);
    return true;
}
