/*
 * Clients that go away at any point of an exchange, that send one byte at a
 * time, or that never read their responses.  Whatever one client does, the
 * daemon keeps serving the others, and once a client has gone its thread
 * ends and its descriptor is closed: the daemon's counts in /proc return to
 * what they were before.
 *
 * Each test runs on the test module and on SoftHSM2, with a bystander
 * connection that stays open throughout and must be served between the
 * hostile steps.
 */
#include "test-daemon.h"
#include "wire-session.h"

#include "trv-rpc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>

using namespace trv_wire;
using namespace trv_reliability;
using namespace trv_test;

namespace {

/* How a client leaves: an orderly close (FIN), or a reset (RST) that makes
 * the daemon's next receive or send fail with an error. */
enum class Leave { Close, Reset };

const Leave kLeaves[] = {Leave::Close, Leave::Reset};

const char *leave_name(Leave how)
{
    return how == Leave::Close ? "close" : "reset";
}

void leave(Connection &c, Leave how)
{
    if (how == Leave::Reset) {
        linger hard{1, 0};
        setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    c.close();
}

/* Bytes received but not yet read by the client. */
int unread_bytes(const Connection &c)
{
    int n = 0;
    ioctl(c.fd(), FIONREAD, &n);
    return n;
}

class Departures : public ::testing::TestWithParam<Module> {
  protected:
    Departures() : rig_(GetParam()) {}

    void SetUp() override
    {
        rig_.start();
        bystander_ = rig_.connect(0xb1);
        WireSession s(bystander_);
        slot_ = s.handshake_and_find_slot(GetParam());
        baseline_ = rig_.idle_baseline();
    }

    void TearDown() override
    {
        bystander_.close();
        EXPECT_EQ(rig_.stop(), 0) << rig_.log_tail();
    }

    /* The bystander, and a connection made now, are both served. */
    void expect_others_served(const std::string &when)
    {
        std::optional<Response> r = bystander_.call(Request(TRV_RPC_CALL_C_GetSlotInfo).u(slot_));
        ASSERT_TRUE(r && !r->is_error()) << when << ": the bystander was not served: " << bystander_.error();
        Connection fresh = rig_.connect(0xf7);
        r = fresh.call(Request(TRV_RPC_CALL_C_GetInfo));
        ASSERT_TRUE(r && !r->is_error()) << when << ": a new connection was not served: " << fresh.error();
    }

    void expect_resources_released()
    {
        ProcessStats now;
        EXPECT_TRUE(rig_.returns_to(baseline_, 5000, &now))
            << "before: " << baseline_ << ", after the clients left: " << now << "\n"
            << rig_.log_tail();
    }

    /* A connection with a session of its own on the token. */
    uint64_t open_session(Connection &c)
    {
        WireSession s(c);
        return s.open(slot_);
    }

    TestDaemon rig_;
    Connection bystander_;
    uint64_t slot_ = 0;
    ProcessStats baseline_;
};

TEST_P(Departures, LeavingAtEveryByteOfAnExchange)
{
    /* The identifier, the handshake, and a request with a field: leaving
     * after any prefix of it, before the identifier is complete, inside a
     * length field, inside a message. */
    const Bytes stream = concat({appid_bytes(0x77), handshake_request().frame(),
                                 Request(TRV_RPC_CALL_C_GetSlotInfo).u(slot_).frame()});
    for (Leave how : kLeaves) {
        for (size_t cut = 0; cut < stream.size(); ++cut) {
            Connection c;
            ASSERT_TRUE(c.connect(rig_.address())) << c.error();
            ASSERT_TRUE(c.send_raw(Bytes(stream.begin(), stream.begin() + (long)cut))) << c.error();
            leave(c, how);
        }
        expect_others_served(std::string("after clients left by ") + leave_name(how));
    }
    /* Each connection that left before its 8 bytes were in was told of. */
    EXPECT_TRUE(rig_.wait_stdout_count("Can't read appid", 2 * 8)) << rig_.log_tail();
    expect_resources_released();
}

TEST_P(Departures, LeavingWhileTheResponseIsWritten)
{
    /* A response far larger than the sockets' buffers, so that the daemon
     * is still writing it when the client goes. */
    const uint32_t kLarge = 16u << 20;
    const size_t kReadFirst[] = {0, 3, 4, 12, 64 << 10, 1 << 20};
    for (Leave how : kLeaves) {
        for (size_t n : kReadFirst) {
            Connection c = rig_.connect(0x55);
            uint64_t session = open_session(c);
            ASSERT_TRUE(c.send(Request(TRV_RPC_CALL_C_GenerateRandom).u(session).fy(kLarge))) << c.error();
            if (n) {
                ASSERT_TRUE(c.recv_exact(n, 20000)) << "read " << n << ": " << c.error();
            }
            leave(c, how);
        }
        expect_others_served(std::string("after readers left by ") + leave_name(how));
    }
    expect_resources_released();
}

TEST_P(Departures, SlowSenderDoesNotHoldOthers)
{
    const Bytes stream = concat({appid_bytes(0x51), Request(TRV_RPC_CALL_C_GetSlotInfo).u(slot_).frame()});
    struct Pause {
        const char *where;
        size_t at;
    };
    const Pause pauses[] = {
        {"inside the identifier", 4},
        {"inside the length field", 10},
        {"inside the message", stream.size() - 3},
        {"before the last byte", stream.size() - 1},
    };
    Connection slow;
    ASSERT_TRUE(slow.connect(rig_.address())) << slow.error();
    size_t sent = 0;
    auto trickle = [&](size_t to) {
        for (; sent < to; ++sent) {
            ASSERT_TRUE(slow.send_raw(Bytes{stream[sent]})) << slow.error();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    for (const Pause &p : pauses) {
        trickle(p.at);
        ASSERT_FALSE(HasFatalFailure());
        expect_others_served(std::string("slow sender ") + p.where);
    }
    trickle(stream.size());
    ASSERT_FALSE(HasFatalFailure());
    std::optional<Response> r = slow.recv_response();
    ASSERT_TRUE(r) << slow.error();
    EXPECT_EQ(r->call_id(), (uint32_t)TRV_RPC_CALL_C_GetSlotInfo) << to_hex(r->bytes());
    EXPECT_TRUE(r->read_all_fields()) << to_hex(r->bytes());
}

TEST_P(Departures, ClientThatNeverReadsDoesNotHoldOthers)
{
    Connection hog = rig_.connect(0x40);
    uint64_t session = open_session(hog);
    for (int i = 0; i < 32; ++i)
        ASSERT_TRUE(hog.send(Request(TRV_RPC_CALL_C_GenerateRandom).u(session).fy(1u << 20))) << hog.error();

    /* Once the bytes waiting for the client stop growing, the daemon's
     * thread for it is stuck in its write. */
    int last = -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        int now = unread_bytes(hog);
        if (now > 0 && now == last)
            break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "responses still flowing: " << now;
        last = now;
    }
    expect_others_served("while a client does not read");
    leave(hog, Leave::Reset);
    expect_others_served("after it left");
    expect_resources_released();
}

INSTANTIATE_TEST_SUITE_P(Modules, Departures, ::testing::Values(Module::TestModule, Module::SoftHsm),
                         ::testing::PrintToStringParamName());

} // namespace
