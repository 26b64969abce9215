/*
 * The listening socket: the address parsed, the socket bound (a Unix-domain
 * socket file created with the mode the operator chose, a stale one
 * replaced, a live daemon's never), the address it listens on logged, and
 * the socket file removed at the end while it is still this daemon's.
 */
#include "listener.h"

#include "address.h"
#include "trv-log.h"
#include "trv-assert.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

int pkcs11_socket = -1;
char pkcs11_socket_path[259] = "";

/* Whether the listener is a Unix-domain socket whose file must go at the
 * end, and which file it is: the file is removed only while it is still
 * the one this daemon bound. */
static bool pkcs11_socket_is_unix = false;
static dev_t pkcs11_socket_file_dev = 0;
static ino_t pkcs11_socket_file_ino = 0;

static void remove_socket_file(void)
{
    if (!pkcs11_socket_is_unix || !pkcs11_socket_path[0])
        return;
    struct stat st;
    if (lstat(pkcs11_socket_path, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == pkcs11_socket_file_dev &&
        st.st_ino == pkcs11_socket_file_ino)
        unlink(pkcs11_socket_path);
    pkcs11_socket_file_dev = 0;
    pkcs11_socket_file_ino = 0;
}

static int fail_with_socket(int sock)
{
    if (sock != -1)
        close(sock);
    pkcs11_socket_path[0] = '\0';
    return -1;
}

/* A TCP listener for "tcp://" or "tls://" HOST[:PORT]: the socket, and
 * the address to bind in `addr`. */
static int inet_listener(const char *prefix, const TrvListenAddress &parsed, struct sockaddr_storage *addr,
                         socklen_t *addr_len)
{
    std::string why;
    if (!trv_rpc_resolve_listen_address(parsed, addr, addr_len, &why)) {
        trv_rpc_warn("bad inet address : %s: %s", prefix, why.c_str());
        return fail_with_socket(-1);
    }
    int sock = socket(addr->ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (sock < 0) {
        trv_rpc_warn("couldn't create pkcs11 socket: %s", strerror(errno));
        return fail_with_socket(-1);
    }
    int one = 1;
    if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) < 0 ||
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0) {
        trv_rpc_warn("couldn't create set pkcs11 socket options : %s", strerror(errno));
        return fail_with_socket(sock);
    }
    snprintf(pkcs11_socket_path, sizeof(pkcs11_socket_path), "%s", prefix);
    return sock;
}

/* Plain TCP that other hosts can reach serves the token to anyone who can
 * route to it, and every PIN crosses the network readable. */
static void warn_if_exposed(int sock, bool tls)
{
    struct sockaddr_storage bound;
    socklen_t len = sizeof(bound);
    if (tls || getsockname(sock, reinterpret_cast<struct sockaddr *>(&bound), &len) < 0 ||
        (bound.ss_family != AF_INET && bound.ss_family != AF_INET6) ||
        trv_rpc_is_loopback(reinterpret_cast<struct sockaddr *>(&bound)))
        return;
    trv_rpc_warn("plain tcp:// on %s: anyone who can reach this address can use the token, without "
                 "authentication, and PINs and keys cross the network unencrypted; tls:// authenticates both "
                 "ends and encrypts",
                 pkcs11_socket_path);
}

/* The address line of a bound TCP listener: "a.b.c.d:port" or
 * "[v6]:port", with "tls://" before it for TLS. */
static bool name_bound_address(int sock, bool tls)
{
    struct sockaddr_storage bound;
    socklen_t len = sizeof(bound);
    if (getsockname(sock, reinterpret_cast<struct sockaddr *>(&bound), &len) < 0) {
        trv_rpc_warn("getsockname failed on pkcs11 socket: %s: %s", pkcs11_socket_path, strerror(errno));
        return false;
    }
    std::string shown = trv_rpc_format_inet(reinterpret_cast<struct sockaddr *>(&bound));
    snprintf(pkcs11_socket_path, sizeof(pkcs11_socket_path), "%s%s", tls ? "tls://" : "", shown.c_str());
    return true;
}

/* What is at the socket file's path before the bind: nothing, a socket
 * that no daemon answers on (left by a run that ended without removing
 * it), or something that must not be touched. */
enum class SocketFileState { absent, stale, live, not_a_socket, unknown };

static SocketFileState probe_socket_file(const struct sockaddr_un *addr)
{
    struct stat st;
    if (lstat(addr->sun_path, &st) < 0)
        return errno == ENOENT ? SocketFileState::absent : SocketFileState::unknown;
    if (!S_ISSOCK(st.st_mode))
        return SocketFileState::not_a_socket;
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return SocketFileState::unknown;
    /* A daemon that listens accepts the connection at once (into its
     * backlog), even while it is busy; nothing is sent on it. */
    int rc = connect(probe, reinterpret_cast<const struct sockaddr *>(addr), sizeof(*addr));
    int err = errno;
    close(probe);
    if (rc == 0 || err == EAGAIN)
        return SocketFileState::live;
    return err == ECONNREFUSED ? SocketFileState::stale : SocketFileState::unknown;
}

/* A directory: the socket file "socket.pkcs11" in it. */
static int unix_listener(const char *prefix, struct sockaddr_un *addr)
{
    int full = snprintf(pkcs11_socket_path, sizeof(pkcs11_socket_path), "%s/socket.pkcs11", prefix);
    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        trv_rpc_warn("couldn't create pkcs11 socket: %s", strerror(errno));
        return fail_with_socket(-1);
    }
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    /* A path that does not fit is refused before anything is removed: cut
     * short it would name another file. */
    if (full < 0 || (size_t)full >= sizeof(pkcs11_socket_path) || (size_t)full >= sizeof(addr->sun_path)) {
        trv_rpc_warn("couldn't bind to pkcs11 socket: %s: %s", pkcs11_socket_path, strerror(ENAMETOOLONG));
        return fail_with_socket(sock);
    }
    memcpy(addr->sun_path, pkcs11_socket_path, (size_t)full + 1);
    /* Only a socket that no daemon answers on is replaced: a live daemon
     * keeps its socket, and a file that is not a socket is never deleted. */
    switch (probe_socket_file(addr)) {
    case SocketFileState::absent:
    case SocketFileState::unknown:
        break;
    case SocketFileState::stale:
        unlink(pkcs11_socket_path);
        break;
    case SocketFileState::live:
        trv_rpc_warn("another daemon is listening on %s: not starting", pkcs11_socket_path);
        return fail_with_socket(sock);
    case SocketFileState::not_a_socket:
        trv_rpc_warn("%s exists and is not a socket: not replacing it", pkcs11_socket_path);
        return fail_with_socket(sock);
    }
    return sock;
}

/* Binds the Unix-domain socket with the file mode the operator chose, never
 * wider because of the umask and never readable by others in between: the
 * file is created owner-only and widened before anyone can connect, since
 * connections are refused until listen. */
static int bind_unix(int sock, const struct sockaddr_un *addr, const TrvSocketOptions &o)
{
    mode_t old = umask(0177);
    int rc = bind(sock, reinterpret_cast<const struct sockaddr *>(addr), sizeof(*addr));
    int err = errno;
    umask(old);
    if (rc < 0) {
        errno = err;
        return -1;
    }
    if ((o.group_set && chown(addr->sun_path, (uid_t)-1, o.group) < 0) || chmod(addr->sun_path, o.mode) < 0) {
        err = errno;
        unlink(addr->sun_path);
        errno = err;
        return -1;
    }
    struct stat st;
    if (lstat(addr->sun_path, &st) == 0) {
        pkcs11_socket_file_dev = st.st_dev;
        pkcs11_socket_file_ino = st.st_ino;
    }
    return 0;
}

/* Says why an address cannot be listened on; false when it can. */
static bool refuse_address(const char *prefix, TrvAddressError error, const std::string &why)
{
    switch (error) {
    case TrvAddressError::none:
        return false;
    case TrvAddressError::empty:
        trv_rpc_warn("empty pkcs11 socket address: %s", why.c_str());
        break;
    case TrvAddressError::port:
        trv_rpc_warn("bad port in pkcs11 socket address : %s: %s", prefix, why.c_str());
        break;
    case TrvAddressError::syntax:
    case TrvAddressError::host:
        trv_rpc_warn("invalid syntax for pkcs11 socket : %s: %s", prefix, why.c_str());
        break;
    }
    return true;
}

int trv_rpc_listen(const char *prefix, const TrvSocketOptions &options)
{
    TRV_ASSERT(prefix);
    TRV_ASSERT(pkcs11_socket == -1);
    TrvListenAddress parsed;
    std::string why;
    if (refuse_address(prefix, trv_rpc_parse_listen_address(prefix, &parsed, &why), why))
        return fail_with_socket(-1);
    union {
        struct sockaddr any;
        struct sockaddr_storage inet;
        struct sockaddr_un un;
    } addr;
    socklen_t addr_len = sizeof(addr.un);
    bool inet = parsed.scheme != TrvScheme::unix_socket;
    bool tls = parsed.scheme == TrvScheme::tls;
    int sock = inet ? inet_listener(prefix, parsed, &addr.inet, &addr_len) : unix_listener(prefix, &addr.un);
    if (sock < 0)
        return -1;

    int bound = inet ? bind(sock, &addr.any, addr_len) : bind_unix(sock, &addr.un, options);
    if (bound < 0) {
        trv_rpc_warn("couldn't bind to pkcs11 socket: %s: %s", pkcs11_socket_path, strerror(errno));
        return fail_with_socket(sock);
    }
    pkcs11_socket_is_unix = !inet;
    /* As long a queue as the system allows (net.core.somaxconn): with a
     * short one, a burst of clients overflows it, the kernel answers with
     * SYN cookies, and some of those connections are reset. */
    if (listen(sock, SOMAXCONN) < 0) {
        trv_rpc_warn("couldn't listen on pkcs11 socket: %s: %s", pkcs11_socket_path, strerror(errno));
        remove_socket_file();
        return fail_with_socket(sock);
    }
    if (inet && !name_bound_address(sock, tls))
        return fail_with_socket(sock);
    trv_rpc_log("Listening on: %s", pkcs11_socket_path);
    if (inet)
        warn_if_exposed(sock, tls);
    pkcs11_socket = sock;
    return sock;
}

int trv_rpc_listen_on(int sock, const char *address, bool tls)
{
    TRV_ASSERT(sock != -1);
    TRV_ASSERT(pkcs11_socket == -1);
    snprintf(pkcs11_socket_path, sizeof(pkcs11_socket_path), "%s%s", tls ? "tls://" : "", address);
    pkcs11_socket_is_unix = false;
    trv_rpc_log("Listening on: %s", pkcs11_socket_path);
    warn_if_exposed(sock, tls);
    pkcs11_socket = sock;
    return sock;
}

void trv_rpc_unlisten(void)
{
    if (pkcs11_socket != -1)
        close(pkcs11_socket);
    pkcs11_socket = -1;
    remove_socket_file();
    pkcs11_socket_is_unix = false;
    pkcs11_socket_path[0] = '\0';
}
