/*
 * Moves whole ChannelMessage records over a socket as raw bytes, with at most one descriptor
 * passed in an SCM_RIGHTS control message. The sender attaches the descriptor, and the receiver
 * puts it in `*fd`, which its caller then has to close. Both retry a call that a signal
 * interrupted, and a partial record counts as failure on either side.
 */
#include "channel.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

bool channel_send(int channel, const ChannelMessage &msg, int fd)
{
    struct iovec iov = {const_cast<ChannelMessage *>(&msg), sizeof(msg)};
    struct msghdr mh = {};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (fd != -1) {
        memset(control, 0, sizeof(control));
        mh.msg_control = control;
        mh.msg_controllen = sizeof(control);
        struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    ssize_t n;
    do {
        n = sendmsg(channel, &mh, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == (ssize_t)sizeof(msg);
}

int channel_receive(int channel, ChannelMessage *msg, int *fd)
{
    *fd = -1;
    struct iovec iov = {msg, sizeof(*msg)};
    struct msghdr mh = {};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    mh.msg_control = control;
    mh.msg_controllen = sizeof(control);
    ssize_t n;
    do {
        // With MSG_DONTWAIT an empty channel gives -1 and EAGAIN instead of blocking.
        // MSG_CMSG_CLOEXEC marks the descriptor as it arrives, so no exec in between can inherit
        // it.
        n = recvmsg(channel, &mh, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == 0)
        return 0;
    if (n < 0)
        return errno == ECONNRESET ? 0 : -1;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int)))
            memcpy(fd, CMSG_DATA(c), sizeof(int));
    }
    if (n == (ssize_t)sizeof(*msg) && !(mh.msg_flags & MSG_TRUNC) && (mh.msg_flags & MSG_CTRUNC) && *fd == -1) {
        errno = EMFILE;
        return 1;
    }
    // A descriptor that came with a malformed record is closed here, because the caller is given
    // -1 and could not close it.
    if (n != (ssize_t)sizeof(*msg) || (mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
        if (*fd != -1)
            close(*fd);
        *fd = -1;
        // Set after close(), which may change errno itself.
        errno = EPROTO;
        return -1;
    }
    return 1;
}
