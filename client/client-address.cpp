#include "client-address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>

namespace trv_client {

namespace {

const char kTcpPrefix[] = "tcp://";
const char kTlsPrefix[] = "tls://";
const char kUnixPrefix[] = "unix:";
const char kUnixPath[] = "unix:path=";
const char kSocketName[] = "socket.pkcs11";

/* A port is 1 to 65535 written in decimal digits only: no sign, no blanks,
 * nothing after it. */
bool parse_port(const std::string &digits, uint16_t *port)
{
    // Five digits at most keep the sum below 100000, so it cannot overflow. Leading zeros count
    // towards the five: "00080" is port 80, "000080" is refused.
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

bool is_host_name(const std::string &host)
{
    return host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._") ==
           std::string::npos;
}

/* Digits and dots alone are meant as an IPv4 address, never looked up as
 * a name: "127.1" is a mistake, not a host. */
bool looks_numeric(const std::string &host)
{
    return host.find_first_not_of("0123456789.") == std::string::npos;
}

// AI_NUMERICHOST rules out a name lookup. getaddrinfo also understands a scope such as
// fe80::1%eth0 and returns it in the address, which inet_pton would not.
bool numeric_ipv6(const std::string &host, uint16_t port, DaemonAddress *out)
{
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
        return false;
    memcpy(&out->addr, found->ai_addr, found->ai_addrlen);
    out->addr_len = found->ai_addrlen;
    freeaddrinfo(found);
    // No service was passed to getaddrinfo, so the port is filled in after the copy.
    reinterpret_cast<sockaddr_in6 *>(&out->addr)->sin6_port = htons(port);
    return true;
}

/* HOST:PORT after the scheme: a numeric host is converted now, a name is
 * kept for the connect. */
bool parse_inet(const std::string &scheme, const std::string &rest, DaemonAddress *out, std::string *why)
{
    const std::string form = "(" + scheme + "HOST:PORT, HOST an IPv4 address, [IPv6 address] or host name)";
    bool bracketed = !rest.empty() && rest[0] == '[';
    size_t close = bracketed ? rest.find(']') : std::string::npos;
    if (bracketed && close == std::string::npos) {
        *why = "an IPv6 address needs its closing bracket " + form;
        return false;
    }
    // In "[::1]:2345" the bracket closes at 4, the colon is expected at 5 and the host is the 3
    // characters from 1. Without brackets the last colon splits, so "::1:80" yields the host
    // "::1", which is refused below because a host name has no colons.
    size_t colon = bracketed ? close + 1 : rest.rfind(':');
    // The size test covers "[::1]" with nothing after the bracket.
    if (colon == std::string::npos || colon >= rest.size() || rest[colon] != ':') {
        *why = "a " + scheme + " address needs a port " + form;
        return false;
    }
    std::string host = bracketed ? rest.substr(1, close - 1) : rest.substr(0, colon);
    uint16_t port;
    if (!parse_port(rest.substr(colon + 1), &port)) {
        *why = "the port of a " + scheme + " address must be a number from 1 to 65535";
        return false;
    }
    out->host = host;
    // Written back from the number, so "0080" becomes "80".
    out->port = std::to_string(port);
    out->is_tcp = true;
    sockaddr_in sin{};
    if (bracketed) {
        if (!numeric_ipv6(host, port, out)) {
            *why = "the host in brackets must be an IPv6 address";
            return false;
        }
    } else if (inet_pton(AF_INET, host.c_str(), &sin.sin_addr) == 1) {
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        memcpy(&out->addr, &sin, sizeof(sin));
        out->addr_len = sizeof(sin);
    } else if (host.empty() || looks_numeric(host) || !is_host_name(host)) {
        *why = "the host must be an IPv4 address (A.B.C.D), an IPv6 address in brackets or a host name " + form;
        return false;
    }
    // A host name arrives here with `addr_len` still 0, as the caller set it.
    return true;
}

bool parse_socket_file(const std::string &path, DaemonAddress *out, std::string *why)
{
    sockaddr_un unix_addr;
    memset(&unix_addr, 0, sizeof(unix_addr));
    // A path as long as sun_path is refused too, because the terminating null needs a byte.
    if (path.size() >= sizeof(unix_addr.sun_path)) {
        *why = "the socket path is too long for a Unix-domain socket";
        return false;
    }
    unix_addr.sun_family = AF_UNIX;
    memcpy(unix_addr.sun_path, path.c_str(), path.size() + 1);
    memcpy(&out->addr, &unix_addr, sizeof(unix_addr));
    // The length covers the path and its null, not the whole structure: "/run/x" counts 7 bytes
    // after the offset.
    out->addr_len = (socklen_t)(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    out->is_tcp = false;
    return true;
}

bool has_prefix(const std::string &value, const char *prefix)
{
    return value.compare(0, strlen(prefix), prefix) == 0;
}

/* A path is the socket file itself when it ends in the name the daemon
 * gives its socket ("Listening on:" shows that path) or names a socket;
 * otherwise it is the directory that holds one. */
bool names_socket_file(const std::string &path)
{
    // The min stops the subtraction from wrapping on a path shorter than the 13-character name.
    // For "/run/socket.pkcs11" `name` is 5 and a slash precedes it; "/run/mysocket.pkcs11" fails
    // that slash test.
    size_t name = path.size() - std::min(path.size(), sizeof(kSocketName) - 1);
    if (path.compare(name, std::string::npos, kSocketName) == 0 && (name == 0 || path[name - 1] == '/'))
        return true;
    // The file system is consulted only when the name does not decide, so the daemon's usual
    // socket path is recognised before the socket exists.
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool parse_path(const std::string &path, DaemonAddress *out, std::string *why)
{
    if (names_socket_file(path))
        return parse_socket_file(path, out, why);
    std::string file = path;
    // back() needs a non-empty path, which parse_daemon_address has ensured. "/run/d" and
    // "/run/d/" both give "/run/d/socket.pkcs11".
    if (file.back() != '/')
        file += '/';
    return parse_socket_file(file + kSocketName, out, why);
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
    out->addr_len = 0;
    if (value.empty()) {
        *why = "it is empty";
        return false;
    }
    if (has_prefix(value, kTcpPrefix))
        return parse_inet(kTcpPrefix, value.substr(sizeof(kTcpPrefix) - 1), out, why);
    if (has_prefix(value, kTlsPrefix)) {
        out->is_tls = true;
        return parse_inet(kTlsPrefix, value.substr(sizeof(kTlsPrefix) - 1), out, why);
    }
    if (has_prefix(value, kUnixPrefix)) {
        // The size test refuses "unix:path=" with no file after it.
        if (!has_prefix(value, kUnixPath) || value.size() == sizeof(kUnixPath) - 1) {
            *why = "a unix: address is unix:path=FILE, FILE the daemon's socket file";
            return false;
        }
        return parse_socket_file(value.substr(sizeof(kUnixPath) - 1), out, why);
    }
    if (value.find("://") != std::string::npos) {
        *why = "only tcp:// and tls:// addresses, unix:path=FILE, socket files and directories are understood";
        return false;
    }
    return parse_path(value, out, why);
}

bool parse_daemon_timeout(const char *text, DaemonAddress *out, std::string *why)
{
    // An unset timeout succeeds and leaves 0, which no accepted text can produce.
    out->timeout_ms = 0;
    if (!text)
        return true;
    std::string value(text);
    unsigned long seconds = 0;
    // Digits are checked first because strtoul would also accept blanks, a sign or trailing text.
    bool ok = !value.empty() && value.size() <= 5 && value.find_first_not_of("0123456789") == std::string::npos;
    if (ok)
        seconds = strtoul(value.c_str(), nullptr, 10);
    if (!ok || seconds == 0 || seconds > 86400) {
        *why = "PKCS11_DAEMON_TIMEOUT=\"" + value + "\" is not a number of seconds from 1 to 86400";
        return false;
    }
    // The largest value, 86400 seconds, is 86400000 ms and fits in 32 bits.
    out->timeout_ms = (unsigned)seconds * 1000;
    return true;
}

} // namespace trv_client
