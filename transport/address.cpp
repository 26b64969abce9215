/*
 * Turns the configured listening address into a socket address, and socket addresses back into
 * text. Parsing picks the scheme from the prefix and splits host from port without converting the
 * host; resolving then converts the host by the rules of that scheme and puts the port in last.
 * The formatting and loopback checks work on any IPv4 or IPv6 socket address and treat an
 * IPv4-mapped one as the IPv4 address inside it.
 */
#include "address.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

namespace {

const char kTcp[] = "tcp://";
const char kTls[] = "tls://";

const char kPortRange[] = "the port must be a number from 1 to 65535 (0, or none, lets the system choose)";

/* tcp:// keeps strtol's reading: base 0, blanks and a sign before the
 * digits, anything after them ignored.  A value outside 16 bits is an
 * error: cut to 16 bits it would name another port. */
bool parse_tcp_port(const std::string &text, unsigned *port)
{
    const char *start = text.c_str();
    char *end = nullptr;
    // strtol sets errno on overflow but never clears it, so an old ERANGE would refuse a good
    // port. With base 0, "0x929" gives 2345 and "010" gives 8.
    errno = 0;
    long value = strtol(start, &end, 0);
    if (end == start || errno == ERANGE || value < 0 || value > 65535)
        return false;
    *port = (unsigned)value;
    return true;
}

/* tls:// is new: decimal digits and nothing else. */
bool parse_tls_port(const std::string &text, unsigned *port)
{
    // Five digits at most keep strtoul far from overflow: "99999" passes here and fails the range
    // check below, while "000080" is refused for its length.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long value = strtoul(text.c_str(), nullptr, 10);
    if (value > 65535)
        return false;
    *port = (unsigned)value;
    return true;
}

/* HOST[:PORT] with an IPv6 HOST in brackets. */
TrvAddressError split_host_port(const std::string &rest, TrvListenAddress *out, std::string *why)
{
    std::string port_text;
    bool has_port;
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos) {
            *why = "an IPv6 address needs its closing bracket";
            return TrvAddressError::syntax;
        }
        // For "[::1]:2345" the closing bracket is at index 4, so the host is the three characters
        // "::1" and what follows is ":2345".
        out->host = rest.substr(1, close - 1);
        out->bracketed = true;
        std::string after = rest.substr(close + 1);
        if (!after.empty() && after[0] != ':') {
            *why = "only :PORT may follow the bracketed address";
            return TrvAddressError::syntax;
        }
        has_port = !after.empty();
        // A colon with nothing after it counts as a port, and both parsers refuse the empty text;
        // only leaving out the colon as well gives port 0.
        port_text = has_port ? after.substr(1) : "";
    } else {
        size_t colon = rest.find(':');
        // A second colon can only mean an IPv6 address without brackets, where the start of the
        // port would be ambiguous.
        if (colon != std::string::npos && rest.find(':', colon + 1) != std::string::npos) {
            *why = "an IPv6 address goes in brackets, as in [::1]:2345";
            return TrvAddressError::syntax;
        }
        // Without a colon, npos makes substr take the whole text as the host.
        out->host = rest.substr(0, colon);
        has_port = colon != std::string::npos;
        port_text = has_port ? rest.substr(colon + 1) : "";
    }
    out->port = 0;
    if (has_port) {
        bool ok = out->scheme == TrvScheme::tcp ? parse_tcp_port(port_text, &out->port)
                                                : parse_tls_port(port_text, &out->port);
        if (!ok) {
            *why = kPortRange;
            return TrvAddressError::port;
        }
    }
    return TrvAddressError::none;
}

bool lookup(const std::string &host, int flags, int family, struct sockaddr_storage *out, socklen_t *len,
            std::string *why)
{
    struct addrinfo hints = {};
    hints.ai_flags = flags;
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    // No service is passed, so the result carries no port and set_port must follow. Only the first
    // address found is used, even when a name has several.
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || !found) {
        *why = rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc);
        return false;
    }
    memcpy(out, found->ai_addr, found->ai_addrlen);
    *len = found->ai_addrlen;
    freeaddrinfo(found);
    return true;
}

// Any family but AF_INET is written as IPv6, so the address must already hold one of the two.
void set_port(struct sockaddr_storage *addr, unsigned port)
{
    if (addr->ss_family == AF_INET)
        reinterpret_cast<struct sockaddr_in *>(addr)->sin_port = htons((uint16_t)port);
    else
        reinterpret_cast<struct sockaddr_in6 *>(addr)->sin6_port = htons((uint16_t)port);
}

/* An IPv4 client of a dual-stack IPv6 socket: its IPv4 address. */
bool mapped_ipv4(const struct sockaddr *addr, struct in_addr *v4)
{
    if (addr->sa_family != AF_INET6)
        return false;
    const struct in6_addr &a = reinterpret_cast<const struct sockaddr_in6 *>(addr)->sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&a))
        return false;
    // A mapped address has the form ::ffff:a.b.c.d: the last 4 of its 16 bytes are the IPv4
    // address, already in network byte order.
    memcpy(v4, a.s6_addr + 12, 4);
    return true;
}

} // namespace

TrvAddressError trv_rpc_parse_listen_address(const char *text, TrvListenAddress *out, std::string *why)
{
    *out = TrvListenAddress();
    if (!*text) {
        *why = "the address is empty; give tcp://HOST[:PORT], tls://HOST[:PORT] or a directory";
        return TrvAddressError::empty;
    }
    std::string value(text);
    // Text with neither prefix returns success with the default Unix-socket scheme and an empty
    // host; the caller still has the text to use as the directory.
    if (value.compare(0, sizeof(kTcp) - 1, kTcp) == 0)
        out->scheme = TrvScheme::tcp;
    else if (value.compare(0, sizeof(kTls) - 1, kTls) == 0)
        out->scheme = TrvScheme::tls;
    else
        return TrvAddressError::none;
    // Both prefixes are six characters long, so the length of one serves for either; a scheme with
    // a prefix of another length would need its own.
    return split_host_port(value.substr(sizeof(kTcp) - 1), out, why);
}

bool trv_rpc_resolve_listen_address(const TrvListenAddress &address, struct sockaddr_storage *out,
                                    socklen_t *len, std::string *why)
{
    memset(out, 0, sizeof(*out));
    bool ok;
    if (address.bracketed) {
        // AI_NUMERICHOST keeps this from ever asking a name server, and AF_INET6 refuses an IPv4
        // address in brackets. The reason from lookup is replaced by a plainer one.
        ok = lookup(address.host, AI_NUMERICHOST, AF_INET6, out, len, why);
        if (!ok)
            *why = "not an IPv6 address";
    } else if (address.scheme == TrvScheme::tcp) {
        struct sockaddr_in *in = reinterpret_cast<struct sockaddr_in *>(out);
        in->sin_family = AF_INET;
        *len = sizeof(*in);
        // inet_aton returns 0 on failure and also takes short forms, so "127.1" becomes 127.0.0.1.
        ok = inet_aton(address.host.c_str(), &in->sin_addr) != 0;
        if (!ok)
            *why = "tcp:// takes a numeric IPv4 address or an IPv6 address in brackets (host names only "
                   "with tls://)";
    } else {
        ok = !address.host.empty() && lookup(address.host, 0, AF_UNSPEC, out, len, why);
        if (address.host.empty())
            *why = "no host";
    }
    if (ok)
        set_port(out, address.port);
    return ok;
}

// Anything but AF_INET is read as IPv6, so callers must pass one of these two families.
std::string trv_rpc_format_inet(const struct sockaddr *addr)
{
    char text[INET6_ADDRSTRLEN] = "";
    struct in_addr v4;
    if (addr->sa_family == AF_INET) {
        const struct sockaddr_in *in = reinterpret_cast<const struct sockaddr_in *>(addr);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
        return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
    }
    const struct sockaddr_in6 *in6 = reinterpret_cast<const struct sockaddr_in6 *>(addr);
    if (mapped_ipv4(addr, &v4)) {
        inet_ntop(AF_INET, &v4, text, sizeof(text));
        return std::string(text) + ":" + std::to_string(ntohs(in6->sin6_port));
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

bool trv_rpc_is_loopback(const struct sockaddr *addr)
{
    struct in_addr v4;
    if (addr->sa_family == AF_INET)
        v4 = reinterpret_cast<const struct sockaddr_in *>(addr)->sin_addr;
    else if (!mapped_ipv4(addr, &v4))
        return addr->sa_family == AF_INET6 &&
               IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const struct sockaddr_in6 *>(addr)->sin6_addr);
    return (ntohl(v4.s_addr) >> 24) == 127;
}
