/*
 * Where the daemon listens, as PKCS11_DAEMON_SOCKET names it.
 *
 * The variable takes the daemon's own two forms: "tcp://" followed by a
 * numeric IPv4 address, a colon and a port, or a directory that holds the
 * Unix-domain socket "socket.pkcs11".  The client needs the port (the daemon
 * may pick one itself, but then only its log tells which).
 */
#ifndef TRV_CLIENT_ADDRESS_H
#define TRV_CLIENT_ADDRESS_H

#include <string>
#include <sys/socket.h>

namespace trv_client {

struct DaemonAddress {
    sockaddr_storage addr;
    socklen_t addr_len = 0;
    bool is_tcp = false;
    /* The address as written in the variable, for diagnostics. */
    std::string text;
};

/* Fills `out` from `text`; false with the reason in `why` when `text` is
 * not one of the two forms. */
bool parse_daemon_address(const char *text, DaemonAddress *out, std::string *why);

} // namespace trv_client

#endif
