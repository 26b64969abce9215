#include "client-address.h"

#include <arpa/inet.h>
#include <stddef.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/un.h>

namespace trv_client {

namespace {

const char kTcpPrefix[] = "tcp://";
const char kSocketName[] = "socket.pkcs11";

/* A port is 1 to 65535 written in decimal digits only: no sign, no blanks,
 * nothing after it. */
bool parse_port(const std::string &digits, uint16_t *port)
{
    if (digits.empty() || digits.size() > 5)
        return false;
    unsigned long value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (unsigned long)(c - '0');
    }
    if (value == 0 || value > 65535)
        return false;
    *port = (uint16_t)value;
    return true;
}

bool parse_tcp(const std::string &rest, DaemonAddress *out, std::string *why)
{
    size_t colon = rest.rfind(':');
    if (colon == std::string::npos) {
        *why = "a tcp:// address needs a port (tcp://A.B.C.D:PORT)";
        return false;
    }
    sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    if (inet_pton(AF_INET, rest.substr(0, colon).c_str(), &sin.sin_addr) != 1) {
        *why = "the host of a tcp:// address must be a numeric IPv4 address";
        return false;
    }
    uint16_t port;
    if (!parse_port(rest.substr(colon + 1), &port)) {
        *why = "the port of a tcp:// address must be a number from 1 to 65535";
        return false;
    }
    sin.sin_port = htons(port);
    memcpy(&out->addr, &sin, sizeof(sin));
    out->addr_len = sizeof(sin);
    out->is_tcp = true;
    return true;
}

bool parse_directory(const std::string &dir, DaemonAddress *out, std::string *why)
{
    std::string path = dir;
    if (path.back() != '/')
        path += '/';
    path += kSocketName;
    sockaddr_un unix_addr;
    memset(&unix_addr, 0, sizeof(unix_addr));
    if (path.size() >= sizeof(unix_addr.sun_path)) {
        *why = "the socket path in that directory is too long for a Unix-domain socket";
        return false;
    }
    unix_addr.sun_family = AF_UNIX;
    memcpy(unix_addr.sun_path, path.c_str(), path.size() + 1);
    memcpy(&out->addr, &unix_addr, sizeof(unix_addr));
    out->addr_len = (socklen_t)(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    out->is_tcp = false;
    return true;
}

} // namespace

bool parse_daemon_address(const char *text, DaemonAddress *out, std::string *why)
{
    if (!text) {
        *why = "it is not set";
        return false;
    }
    std::string value(text);
    out->text = value;
    memset(&out->addr, 0, sizeof(out->addr));
    if (value.empty()) {
        *why = "it is empty";
        return false;
    }
    if (value.compare(0, sizeof(kTcpPrefix) - 1, kTcpPrefix) == 0)
        return parse_tcp(value.substr(sizeof(kTcpPrefix) - 1), out, why);
    if (value.find("://") != std::string::npos) {
        *why = "only tcp:// addresses and directories are understood";
        return false;
    }
    return parse_directory(value, out, why);
}

} // namespace trv_client
