/*
 * The owner of a TCP peer's socket when the peer is on this host: the
 * kernel keeps both ends of a loopback connection, and its socket
 * diagnostics (NETLINK_SOCK_DIAG) say which uid opened the other end.
 * Another local user who sends what an application sends is then told
 * apart from it, as on a Unix-domain socket.
 */
#ifndef TRV_RPC_LOCAL_OWNER_H
#define TRV_RPC_LOCAL_OWNER_H

#include <sys/types.h>

/* The uid that owns the other end of the accepted TCP socket `sock`; false
 * when that end is not on this host (or the kernel cannot say). */
bool trv_rpc_local_peer_owner(int sock, uid_t *uid);

#endif
