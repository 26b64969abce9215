/*
 * Where the daemon listens, as PKCS11_DAEMON_SOCKET names it, and how the
 * client talks to it.
 *
 * The variable takes "tcp://HOST:PORT" (plain TCP), "tls://HOST:PORT" (TCP
 * with TLS 1.3), a Unix-domain socket file as "unix:path=FILE" or as its
 * path (one that ends in "socket.pkcs11" or names a socket), or the
 * directory that holds the socket file "socket.pkcs11".  HOST is a numeric
 * IPv4 address, an IPv6 address in brackets or a host name, looked up at
 * every new connection.  The client needs the port (the daemon may pick one
 * itself, but then only its log tells which).  Without the variable the
 * client looks for the packaged daemon's socket in kPackagedDaemonSocket.
 */
#ifndef TRV_CLIENT_ADDRESS_H
#define TRV_CLIENT_ADDRESS_H

#include <memory>
#include <string>
#include <sys/socket.h>

namespace trv_client {

struct ClientTls;

/* Where the packaged daemon's socket unit listens. */
constexpr const char kPackagedDaemonSocket[] = "/run/trv-rpc";

struct DaemonAddress {
    /* A numeric address or the socket file; empty (addr_len 0) for a host
     * name, which is looked up when connecting. */
    sockaddr_storage addr;
    socklen_t addr_len = 0;
    bool is_tcp = false;
    bool is_tls = false;
    /* TCP: the host as written, brackets taken off, and the port. */
    std::string host;
    std::string port;
    /* The address as written in the variable, for diagnostics. */
    std::string text;
    /* tls://: the credentials and the session kept for resumption. */
    std::shared_ptr<ClientTls> tls;
    /* PKCS11_DAEMON_TIMEOUT in milliseconds; 0 for none. */
    unsigned timeout_ms = 0;
};

/* Fills `out` from `text`, one address in one of the forms above; false
 * with the reason in `why` when it is none of them. */
bool parse_daemon_address(const char *text, DaemonAddress *out, std::string *why);

/* Reads PKCS11_DAEMON_TIMEOUT's value (whole seconds, 1 to 86400) into
 * `out->timeout_ms`; a null `text` means none.  False with the reason. */
bool parse_daemon_timeout(const char *text, DaemonAddress *out, std::string *why);

} // namespace trv_client

#endif
