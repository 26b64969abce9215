/* The gather write that the daemon, the client module and the benchmark
 * send their frames with, and the exact read of the daemon and the
 * benchmark. */
#include "socket.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

int trv_rpc_send_all(int fd, struct iovec *iov, int count)
{
    // On a blocking socket -1 lets sendmsg itself wait; on a non-blocking one the poll waits,
    // without limit.
    return trv_rpc_send_all_within(fd, iov, count, -1);
}

int trv_rpc_send_all_within(int fd, struct iovec *iov, int count, int stall_ms)
{
    /* With a bound, no send may block: the wait below is what is bounded. */
    int flags = MSG_NOSIGNAL | (stall_ms >= 0 ? MSG_DONTWAIT : 0);
    while (count > 0) {
        struct msghdr msg = {};
        msg.msg_iov = iov;
        msg.msg_iovlen = (size_t)count;
        ssize_t n = sendmsg(fd, &msg, flags);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                /* Wait until the socket takes more. */
                struct pollfd p = {fd, POLLOUT, 0};
                int ready;
                do {
                    // The bound starts afresh at each poll, so it limits one stretch without
                    // progress, not the whole send. An error or hang-up also ends the poll, and
                    // the next sendmsg then reports it.
                    ready = poll(&p, 1, stall_ms);
                } while (ready < 0 && errno == EINTR);
                if (ready == 0) {
                    errno = ETIMEDOUT;
                    return 0;
                }
                continue;
            }
            return 0;
        }
        size_t sent = (size_t)n;
        // Steps past what went: with entries of 10 and 20 bytes and 15 sent, the first is dropped
        // and the second goes on from byte 5 with 15 left.
        while (count > 0 && sent >= iov->iov_len) {
            sent -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char *>(iov->iov_base) + sent;
            iov->iov_len -= sent;
        }
    }
    return 1;
}

int trv_rpc_recv_exact(int fd, void *data, size_t len, int flags)
{
    unsigned char *at = static_cast<unsigned char *>(data);
    while (len > 0) {
        ssize_t n = recv(fd, at, len, flags);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0)
            return -1;
        // Also the result when the stream ends partway: bytes already stored in `data` are not
        // reported.
        if (n == 0)
            return 0;
        at += n;
        len -= (size_t)n;
    }
    return 1;
}

int64_t trv_rpc_monotonic_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

bool trv_rpc_wait_for(int sock, short events, int64_t deadline)
{
    for (;;) {
        int64_t left = deadline ? deadline - trv_rpc_monotonic_ns() : 0;
        if (deadline && left <= 0)
            return false;
        struct pollfd p = {sock, events, 0};
        // Rounded up to whole milliseconds: 1500000 ns waits 2 ms, and a last fraction waits 1 ms
        // instead of polling with 0 in a busy loop.
        int n = poll(&p, 1, deadline ? (int)((left + 999999) / 1000000) : -1);
        // A failed poll counts as ready, leaving the caller's next call on the socket to meet the
        // error.
        if (n > 0 || (n < 0 && errno != EINTR))
            return true;
    }
}

bool trv_rpc_peer_gone(int sock)
{
    // POLLRDHUP has to be asked for; POLLHUP and POLLERR are reported regardless.
    struct pollfd p = {sock, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}
