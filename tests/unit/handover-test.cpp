/*
 * The main process's hand-over record owns a connection on its way to a
 * worker: wherever the record ends (dropped from a queue, moved on, the
 * queue cleared) the descriptor is closed once and the TLS keys that came
 * with it are wiped, in the record and in every copy a move left behind.
 */
#include "supervisor-state.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

bool open_fd(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

bool keys_wiped(const ChannelMessage &msg)
{
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&msg.tls);
    return std::all_of(bytes, bytes + sizeof(msg.tls), [](unsigned char b) { return b == 0; });
}

/* A connection with keys, as the handshake process hands one back. */
Handover connection(int *fd)
{
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    close(pair[1]);
    Handover h;
    h.fd.reset(pair[0]);
    memset(&h.msg.tls, 0xA5, sizeof(h.msg.tls));
    *fd = pair[0];
    return h;
}

TEST(Handover, MovedFromRecordKeepsNeitherDescriptorNorKeys)
{
    int fd;
    Handover first = connection(&fd);
    Handover second(std::move(first));
    EXPECT_FALSE(first.fd);
    EXPECT_TRUE(keys_wiped(first.msg));
    EXPECT_FALSE(keys_wiped(second.msg));
    Handover third;
    third = std::move(second);
    EXPECT_TRUE(keys_wiped(second.msg));
    EXPECT_EQ(third.fd.get(), fd);
    EXPECT_TRUE(open_fd(fd));
}

/* What the queues of the main process do: drop the late ones from the
 * middle, then send the rest and erase them. */
TEST(Handover, QueueClosesExactlyWhatItDrops)
{
    std::vector<Handover> queued;
    std::vector<int> fds(4);
    for (int &fd : fds)
        queued.push_back(connection(&fd));
    queued[1].msg.first_request_deadline = 1;
    queued[2].msg.first_request_deadline = 1;
    queued.erase(std::remove_if(queued.begin(), queued.end(),
                                [](const Handover &h) { return h.msg.first_request_deadline == 1; }),
                 queued.end());
    EXPECT_TRUE(open_fd(fds[0]));
    EXPECT_FALSE(open_fd(fds[1]));
    EXPECT_FALSE(open_fd(fds[2]));
    EXPECT_TRUE(open_fd(fds[3]));
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[1].fd.get(), fds[3]);
    EXPECT_FALSE(keys_wiped(queued[1].msg));
    queued.clear();
    EXPECT_FALSE(open_fd(fds[0]));
    EXPECT_FALSE(open_fd(fds[3]));
}

} // namespace
