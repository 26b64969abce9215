/*
 * The connection loop and the message codec seen from a client: the
 * application identifier, framing, header checks that end a connection
 * without a response, error responses that keep it open, and sends to a
 * client that has gone.
 */
#include "daemon-fixture.h"
#include "header-failures.h"

#include <chrono>
#include <regex>
#include <stdlib.h>
#include <thread>
#include <vector>

namespace trv_test {
namespace {

using trv_wire::Bytes;
using trv_wire::hex;
using trv_wire::Connection;
using trv_wire::from_hex;
using trv_wire::Request;
using trv_wire::to_hex;

class WireProtocol : public DaemonTest {};

TEST_F(WireProtocol, ClientThatClosesBeforeItsIdentifierIsWarnedAbout)
{
    ASSERT_TRUE(start_daemon());
    Connection c;
    ASSERT_TRUE(c.connect(address()));
    ASSERT_TRUE(c.send_raw(from_hex("01020304")));
    c.close();
    EXPECT_TRUE(daemon().wait_stdout("WARNING: Can't read appid\n")) << daemon().stdout_text();
}

TEST_F(WireProtocol, IdentifierIsLoggedAsItsTwoHalves)
{
    ASSERT_TRUE(start_daemon());
    Connection c;
    ASSERT_TRUE(c.connect(address()));
    ASSERT_TRUE(c.send_raw(from_hex("01000000 02000000")));
    /* Nothing is started for a connection before its first request. */
    EXPECT_TRUE(c.call(Request(TRV_RPC_CALL_C_GetInfo))) << c.error();
    const char *isolation = getenv("PKCS11_DAEMON_ISOLATION");
    if (isolation && std::string(isolation) == "shared") {
        EXPECT_TRUE(daemon().wait_stdout("New session 2-1\n")) << daemon().stdout_text();
    } else {
        /* Over TCP the id is what reaches the application's worker: the
         * log names the application by a digest of it. */
        EXPECT_TRUE(daemon().wait_stdout(": worker ")) << daemon().stdout_text();
        std::string out = daemon().stdout_text();
        EXPECT_TRUE(std::regex_search(out, std::regex("Application ip 127\\.0\\.0\\.1 uid [0-9]+ id [0-9a-f]{8}: worker ")))
            << out;
        for (const char *whole : {"New session", "0000000200000001", "2-1"})
            EXPECT_EQ(out.find(whole), std::string::npos) << whole << " in\n" << out;
    }
    auto r = c.call(Request(TRV_RPC_CALL_C_GetInfo));
    ASSERT_TRUE(r) << c.error();
    EXPECT_FALSE(r->is_error());
}

TEST_F(WireProtocol, UnreadableFramesEndTheConnectionWithoutAResponse)
{
    /* Caps above the wire's own limit, which is what the last frame meets
     * (a frame the caps refuse is answered: the Limits tests). */
    ASSERT_TRUE(start_daemon({{"PKCS11_DAEMON_MAX_REQUEST", "8589934592"}, {"PKCS11_DAEMON_MAX_WORKER_MEMORY", "0"}}));
    for (const HeaderFailure &c : header_failures())
        expect_refused(daemon(), c.what, c.raw, c.warning);
    /* The daemon itself is unharmed. */
    auto r = call_once(Request(TRV_RPC_CALL_C_GetInfo));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->is_error());
}

TEST_F(WireProtocol, LengthsPastTheWiresLimitEndTheConnectionAtOnceWhateverTheCaps)
{
    /* The default caps: a length past the wire's limit is also past the
     * request cap, and the connection still ends on its length field,
     * without waiting for (or draining) the body it announces.  As the
     * first request and as a later one, whose wait has no deadline. */
    ASSERT_TRUE(start_daemon());
    const uint32_t lengths[] = {0x0FFFFFFF, 0x10000000, 0x10000001, 0xFFFFFFFF};
    for (uint32_t length : lengths) {
        for (bool later : {false, true}) {
            SCOPED_TRACE(std::to_string(length) + (later ? " after a call" : " as the first request"));
            const std::string warning = "WARNING: invalid message size from module: " + std::to_string(length) + " bytes\n";
            size_t before = stdout_count(warning);
            Connection conn = connect();
            if (later) {
                ASSERT_TRUE(served(conn)) << conn.error();
            }
            const Bytes header = {(uint8_t)(length >> 24), (uint8_t)(length >> 16), (uint8_t)(length >> 8), (uint8_t)length};
            ASSERT_TRUE(conn.send_raw(header));
            Bytes received;
            EXPECT_TRUE(conn.wait_closed(1000, &received)) << "the connection waited for the body";
            EXPECT_TRUE(received.empty()) << to_hex(received);
            EXPECT_TRUE(wait_stdout_count(warning, before + 1, 1000)) << daemon().stdout_text();
        }
    }
    EXPECT_EQ(stdout_count("PKCS11_DAEMON_MAX_REQUEST"), 0u) << daemon().stdout_text();
}

TEST_F(WireProtocol, FramesAreServedHoweverTheyAreSplit)
{
    ASSERT_TRUE(start_daemon());
    Connection c = connect();
    Bytes two = trv_wire::concat({Request(TRV_RPC_CALL_C_GetSlotInfo).u(1).frame(), Request(TRV_RPC_CALL_C_GetInfo).frame()});
    ASSERT_TRUE(c.send_raw(two));
    auto first = c.recv_response();
    auto second = c.recv_response();
    ASSERT_TRUE(first && second) << c.error();
    EXPECT_EQ(first->call_id(), (uint32_t)TRV_RPC_CALL_C_GetSlotInfo);
    EXPECT_TRUE(first->read_all_fields());
    EXPECT_EQ(second->call_id(), (uint32_t)TRV_RPC_CALL_C_GetInfo);
    EXPECT_TRUE(second->read_all_fields());

    ASSERT_TRUE(c.send_bytewise(Request(TRV_RPC_CALL_C_GetSlotInfo).u(1).frame()));
    auto split = c.recv_response();
    ASSERT_TRUE(split) << c.error();
    EXPECT_EQ(to_hex(split->bytes()), to_hex(first->bytes()));
}

/* The daemon takes a request's length field and whatever of its message
 * and of the frames after it has arrived in one receive: every way the
 * bytes may be cut, as the first request and after one, with a frame that
 * the request cap refuses among them, gets every answer in order. */
TEST_F(WireProtocol, FramesCutAnywhereAreAnsweredInOrder)
{
    ASSERT_TRUE(start_daemon({{"PKCS11_DAEMON_MAX_REQUEST", "4096"}}));
    const Bytes slot = Request(TRV_RPC_CALL_C_GetSlotInfo).u(1).frame();
    const Bytes info = Request(TRV_RPC_CALL_C_GetInfo).frame();
    const Bytes refused = Request(TRV_RPC_CALL_C_GetInfo).raw(Bytes(5000, 0x5a)).frame();
    const Bytes two = trv_wire::concat({slot, info});
    const Bytes three = trv_wire::concat({slot, refused, info});
    auto cut = [](const Bytes &b, std::vector<size_t> at) {
        std::vector<Bytes> pieces;
        size_t from = 0;
        at.push_back(b.size());
        for (size_t to : at) {
            pieces.emplace_back(b.begin() + (long)from, b.begin() + (long)to);
            from = to;
        }
        return pieces;
    };
    const uint32_t S = TRV_RPC_CALL_C_GetSlotInfo, I = TRV_RPC_CALL_C_GetInfo, E = 0;
    struct Case {
        const char *what;
        std::vector<Bytes> pieces;
        std::vector<uint32_t> answers; /* call ids; 0 an error response */
    } cases[] = {
        {"one frame whole", {slot}, {S}},
        {"the length field, then the message", cut(slot, {4}), {S}},
        {"the length field cut in two", cut(slot, {2}), {S}},
        {"the message cut in two", cut(slot, {4, 9}), {S}},
        {"two frames in one write", {two}, {S, I}},
        {"a frame and half the next one's length field", cut(two, {slot.size() + 2}), {S, I}},
        {"a frame, the next one's length field and part of its message", cut(two, {slot.size() + 6}), {S, I}},
        {"a refused frame between two others, in one write", {three}, {S, E, I}},
        {"a refused frame cut short, the rest with the next frame", cut(three, {slot.size() + 100}), {S, E, I}},
    };
    for (const Case &k : cases) {
        for (bool later : {false, true}) {
            SCOPED_TRACE(std::string(k.what) + (later ? ", after a call" : ", as the first request"));
            Connection conn = connect();
            if (later) {
                ASSERT_TRUE(served(conn)) << conn.error();
            }
            for (size_t i = 0; i < k.pieces.size(); ++i) {
                if (i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ASSERT_TRUE(conn.send_raw(k.pieces[i])) << conn.error();
            }
            for (uint32_t id : k.answers) {
                auto r = conn.recv_response();
                ASSERT_TRUE(r) << conn.error();
                EXPECT_EQ(r->call_id(), id);
                if (id == E)
                    EXPECT_EQ(r->error_code(), (uint64_t)CKR_DEVICE_MEMORY);
                else
                    EXPECT_TRUE(r->read_all_fields());
            }
            /* Nothing more, and the connection still serves. */
            auto next = conn.call(Request(TRV_RPC_CALL_C_GetInfo));
            ASSERT_TRUE(next) << conn.error();
            EXPECT_EQ(next->call_id(), I);
        }
    }
}

TEST_F(WireProtocol, ErrorResponsesKeepTheConnectionOpen)
{
    ASSERT_TRUE(start_daemon({{"TRV_TESTMOD_RV", "C_GetSlotInfo=0x3"}}));
    Connection c = connect();
    struct Case {
        const char *what;
        Request request;
        const char *response;
    } cases[] = {
        {"module fails", Request(TRV_RPC_CALL_C_GetSlotInfo).u(1), "00000000 00000000 00000003"},
        {"request too short", Request(TRV_RPC_CALL_C_GetSlotInfo), "00000000 00000000 00000030"},
        {"field cut short", Request(TRV_RPC_CALL_C_GetSlotInfo).raw(from_hex("000000")),
         "00000000 00000000 00000030"},
    };
    for (const Case &k : cases) {
        ASSERT_TRUE(c.send(k.request));
        auto message = c.recv_frame();
        ASSERT_TRUE(message) << k.what << ": " << c.error();
        EXPECT_EQ(to_hex(*message), hex(k.response)) << k.what;
        auto next = c.call(Request(TRV_RPC_CALL_C_GetInfo));
        ASSERT_TRUE(next) << k.what << ": " << c.error();
        EXPECT_FALSE(next->is_error()) << k.what;
    }
}

TEST_F(WireProtocol, ClientGoneBeforeItsResponseDoesNotStopTheDaemon)
{
    ASSERT_TRUE(start_daemon());
    /* Large responses to clients that have closed: the daemon's sends fail
     * (EPIPE or a reset) and must end only those connections. */
    for (int i = 0; i < 5; ++i) {
        Connection c = connect(i);
        ASSERT_TRUE(c.send(Request(TRV_RPC_CALL_C_GenerateRandom).u(1).fy(4u << 20)));
        c.close();
    }
    Connection last = connect(99);
    auto r = last.call(Request(TRV_RPC_CALL_C_GenerateRandom).u(1).fy(4u << 20), 10000);
    ASSERT_TRUE(r) << last.error();
    EXPECT_EQ(r->ay().data.size(), 4u << 20);
    EXPECT_TRUE(daemon().running());
}

} // namespace
} // namespace trv_test
