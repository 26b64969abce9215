/*
 * The connection loop and the message codec seen from a client: the
 * application identifier, framing, header checks that end a connection
 * without a response, error responses that keep it open, and sends to a
 * client that has gone.
 */
#include "daemon-fixture.h"
#include "header-failures.h"

#include <regex>
#include <stdlib.h>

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
