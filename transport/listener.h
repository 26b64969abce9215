/*
 * The daemon's listening socket: where it is bound, how its Unix-domain
 * socket file is made, and its removal at the end.
 */
#ifndef TRV_LISTENER_H
#define TRV_LISTENER_H

#include <stdbool.h>
#include <sys/types.h>

/* The listening socket, -1 for none, and the address "Listening on:"
 * showed for it (the socket file's path on a Unix-domain socket). */
extern int pkcs11_socket;
extern char pkcs11_socket_path[259];

/* How the Unix-domain socket file is created: its mode, whatever the
 * umask, and its group when `group_set`. */
typedef struct TrvSocketOptions {
    mode_t mode;
    bool group_set;
    gid_t group;
} TrvSocketOptions;

/* Creates the listening socket for `prefix` (a Unix-domain socket's file
 * made as `options` say) and logs its address; -1 after a warning.  Fills
 * `pkcs11_socket_path`.  A live daemon on a Unix-domain socket of that
 * name, or a file of that name that is not a socket, is refused; a stale
 * socket is replaced. */
int trv_rpc_listen(const char *prefix, const TrvSocketOptions &options);
/* Listens on a socket made by someone else (socket activation); `address`
 * is what "Listening on:" shows (after "tls://" when `tls`).  Its file, if
 * any, is left to its owner. */
int trv_rpc_listen_on(int sock, const char *address, bool tls);
/* Closes the listening socket and removes its file, if this daemon made it
 * and it is still there. */
void trv_rpc_unlisten(void);

#endif
