/*
 * tls:// on the client: the credentials from the environment
 * (PKCS11_DAEMON_TLS_CERT, PKCS11_DAEMON_TLS_KEY and PKCS11_DAEMON_TLS_CA,
 * each naming a PEM file), the check of the daemon's certificate against
 * the host name or IP address that PKCS11_DAEMON_SOCKET names, and the
 * session kept for resumption: one initialisation talks to one daemon, and
 * every later connection of its pool resumes the last session instead of
 * a full handshake.
 *
 * On the wire the 8-byte application id goes first, in clear (the daemon
 * routes the connection by it before TLS begins), in the same write as
 * the ClientHello; every frame then travels inside TLS.
 */
#ifndef TRV_CLIENT_TLS_H
#define TRV_CLIENT_TLS_H

#include "client-address.h"

#include <openssl/ssl.h>

#include <mutex>
#include <stdint.h>
#include <string>

namespace trv_client {

struct ClientTls {
    SSL_CTX *ctx = nullptr;
    /* The name for SNI; empty when the address is numeric. */
    std::string server_name;
    std::mutex mu;
    /* The newest session the daemon gave, for the next connection. */
    SSL_SESSION *session = nullptr;
    ~ClientTls();
};

/* The TLS set-up for `address` (a tls:// one) from the environment; null
 * with the reason in `why`.  The set-up is made once per process: a later
 * C_Initialize with the same address and files gets the same one back
 * (its context and its session for resumption), unless one of the files
 * has changed on disk since, which makes a new one. */
std::shared_ptr<ClientTls> client_tls_create(const DaemonAddress &address, std::string *why);

/* Lets the kept set-up go (before OpenSSL cleans up at exit). */
void client_tls_forget();

/* Sends `appid` and performs the handshake on the connected `fd`.  Null
 * with the reason in `why`. */
SSL *client_tls_connect(ClientTls &tls, int fd, uint64_t appid, std::string *why);

/* After a failed exchange on a TLS connection: true, with the daemon's
 * reason in `why`, when the daemon refused the connection with an alert
 * (a client certificate it does not accept).  Clears the error queue. */
bool client_tls_refused(std::string *why);

} // namespace trv_client

#endif
