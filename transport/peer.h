/*
 * Who is at the other end of a connection: the uid, gid and pid the kernel
 * reports for a Unix-domain peer, or the address of a TCP peer.  The
 * daemon admits peers by the allow-list and tells applications apart by
 * this identity, never by anything the peer says about itself.
 */
#ifndef TRV_RPC_PEER_H
#define TRV_RPC_PEER_H

#include <atomic>
#include <stdint.h>
#include <string>
#include <sys/types.h>

struct TrvPeer {
    bool is_unix = false;
    uid_t uid = (uid_t)-1;
    gid_t gid = (gid_t)-1;
    pid_t pid = 0;
    /* TCP: the peer's numeric address, without the port. */
    std::string address;
    int port = 0;
    /* TCP: the peer is on this host, and `uid` owns its socket. */
    bool local = false;
};

/* Reads the peer of an accepted socket; false when the kernel cannot say. */
bool trv_rpc_peer_identify(int sock, TrvPeer *peer);

/* The identity applications are told apart by: "uid N", "ip ADDRESS uid N"
 * for a TCP peer on this host, or "ip ADDRESS". */
std::string trv_rpc_peer_identity(const TrvPeer &peer);

/* For log lines: "uid N pid P" or "ADDRESS:PORT". */
std::string trv_rpc_peer_describe(const TrvPeer &peer);

/* Sets the allow-list from its text: entries uid:N, user:NAME, gid:N and
 * group:NAME, separated by commas or blanks.  False with the reason when an
 * entry is malformed or names no such user or group.  An empty text admits
 * every peer that can reach the socket. */
bool trv_rpc_allow_parse(const char *text, std::string *why);
bool trv_rpc_allow_is_set(void);

/* True when the allow-list admits the peer (a TCP peer only when the list
 * is empty: the list names local users). */
bool trv_rpc_peer_allowed(int sock, const TrvPeer &peer);

/* Identifies a new connection's peer and checks it against the
 * allow-list, logging who it is; false after a warning when it is refused
 * (or has gone already). */
bool trv_rpc_peer_check(int sock, TrvPeer *peer);
/* The connections trv_rpc_peer_check refused for the allow-list, for the
 * daemon's metrics. */
extern std::atomic<uint64_t> trv_rpc_allow_refusals;

/* Checks a new connection's peer against the allow-list and logs who it
 * is; false (after a warning) when the peer is refused.  A TCP peer's
 * connection gets keepalive. */
bool trv_rpc_peer_admit(int sock);

#endif
