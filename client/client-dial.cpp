/*
 * Makes the connected sockets for new daemon connections and bounds how long their system calls
 * may block. A ready socket address is dialled directly, while a host name is resolved first and
 * its addresses are tried in turn; both ways meet in one helper that sets the options, connects,
 * and closes the socket again on failure. Connect errors travel up as errno values and become text
 * just before the dial returns.
 */
#include "client-dial.h"

#include "keepalive.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace trv_client {

namespace {

/* Waits for a connect that a signal interrupted to finish, within the
 * time-out when there is one. */
int finish_interrupted_connect(int fd, unsigned timeout_ms)
{
    // An interrupted connect goes on in the kernel, and a second connect would not simply resume
    // it; the socket turns writable once the attempt has ended, well or badly.
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
        n = poll(&p, 1, timeout_ms ? (int)timeout_ms : -1);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return errno;
    if (n == 0)
        return ETIMEDOUT;
    // Writable does not mean connected: SO_ERROR holds the outcome, 0 or an errno such as
    // ECONNREFUSED.
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
        return errno;
    return err;
}

/* One socket address; the errno of the failure in `*err`. */
int connect_to(const sockaddr *sa, socklen_t len, const DaemonAddress &address, int *err)
{
    int fd = socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    /* Before the connect: the time-out bounds it (SO_SNDTIMEO), and the
     * user timeout the handshake's retransmissions. */
    if (address.timeout_ms)
        set_socket_timeout(fd, address.timeout_ms);
    if (address.is_tcp) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        trv_rpc_set_keepalive(fd);
    }
    int rc = connect(fd, sa, len);
    int e = rc == 0 ? 0 : errno;
    if (e == EINTR)
        e = finish_interrupted_connect(fd, address.timeout_ms);
    /* A blocking connect that SO_SNDTIMEO ended says EINPROGRESS. */
    if (e == EINPROGRESS)
        e = ETIMEDOUT;
    if (e != 0) {
        close(fd);
        *err = e;
        return -1;
    }
    return fd;
}

int dial_name(const DaemonAddress &address, std::string *why)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    int rc = getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found);
    if (rc != 0) {
        *why = "cannot look up " + address.host + ": " + (rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc));
        return -1;
    }
    int fd = -1, err = 0;
    // Stops at the first address that connects; when all fail, `err` is that of the last one
    // tried.
    for (addrinfo *a = found; a && fd < 0; a = a->ai_next)
        fd = connect_to(a->ai_addr, a->ai_addrlen, address, &err);
    freeaddrinfo(found);
    if (fd < 0)
        *why = strerror(err);
    return fd;
}

} // namespace

void set_socket_timeout(int fd, unsigned timeout_ms)
{
    // 2500 ms becomes 2 s and 500000 us; 0 gives a zero timeval, which turns the time-out off.
    timeval tv{(time_t)(timeout_ms / 1000), (suseconds_t)(timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

int dial_daemon(const DaemonAddress &address, std::string *why)
{
    if (address.addr_len == 0)
        return dial_name(address, why);
    int err = 0;
    int fd = connect_to(reinterpret_cast<const sockaddr *>(&address.addr), address.addr_len, address, &err);
    if (fd < 0)
        *why = strerror(err);
    return fd;
}

} // namespace trv_client
