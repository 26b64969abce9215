/*
 * The daemon's listening address, as PKCS11_DAEMON_SOCKET writes it:
 *
 *   tcp://HOST[:PORT]   plain TCP; HOST a numeric IPv4 address or an IPv6
 *                       address in brackets, never a name
 *   tls://HOST[:PORT]   TCP with TLS 1.3; HOST may also be a host name
 *   anything else       a directory for the Unix-domain socket
 *                       "socket.pkcs11"
 *
 * The tcp:// port is read as strtol reads it with base 0 (decimal, 0x hex,
 * leading-0 octal, whatever follows the digits ignored); a tls:// port is
 * decimal digits only.  Without a port, or with port 0, the system chooses
 * one.  A port that is not a 16-bit number is refused rather than cut.
 */
#ifndef TRV_RPC_ADDRESS_H
#define TRV_RPC_ADDRESS_H

#include <string>
#include <sys/socket.h>

enum class TrvScheme { unix_socket, tcp, tls };

struct TrvListenAddress {
    TrvScheme scheme = TrvScheme::unix_socket;
    /* tcp and tls: the host as written, brackets taken off. */
    std::string host;
    bool bracketed = false;
    /* 0: the system chooses. */
    unsigned port = 0;
};

enum class TrvAddressError { none, empty, syntax, host, port };

/* Splits `text` into its parts; the host is not converted here.  On
 * failure `why` says what is wrong (without the value itself). */
TrvAddressError trv_rpc_parse_listen_address(const char *text, TrvListenAddress *out, std::string *why);

/* The socket address to bind for a tcp or tls address, its port set: a
 * tcp:// host is converted only when it is numeric, a tls:// host is looked
 * up.  False with the reason in `why`. */
bool trv_rpc_resolve_listen_address(const TrvListenAddress &address, struct sockaddr_storage *out,
                                    socklen_t *len, std::string *why);

/* "a.b.c.d:port" or "[v6]:port" for a bound socket address, IPv4-mapped
 * IPv6 addresses shown as IPv4. */
std::string trv_rpc_format_inet(const struct sockaddr *addr);

/* True for 127.0.0.0/8, ::1 and their IPv4-mapped forms. */
bool trv_rpc_is_loopback(const struct sockaddr *addr);

#endif
