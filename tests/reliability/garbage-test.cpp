/*
 * Garbage on the wire: every failure of a frame's header, lengths up to the
 * limit and past it, the signature of another call, each call's request cut
 * at every byte of its fields, and random frames.  Each gives exactly the
 * outcome the daemon defines for it: a header that does not parse closes
 * the connection without a response and with its warning; a request cut
 * inside its fields is answered with the error response CKR_DEVICE_ERROR
 * and the connection goes on.  Nothing crashes the daemon, and it serves
 * others afterwards.  Run on the test module and on SoftHSM2.
 */
#include "header-failures.h"
#include "request-catalogue.h"
#include "test-daemon.h"
#include "wire-session.h"

#include "trv-rpc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <chrono>
#include <thread>
#include <sstream>

using namespace trv_wire;
using namespace trv_reliability;
using namespace trv_test;

namespace {

std::string call_name(uint32_t id)
{
    return id > 0 && id < TRV_RPC_CALL_MAX ? trv_rpc_calls[id].name : "call " + std::to_string(id);
}

class Garbage : public ::testing::TestWithParam<Module> {
  protected:
    Garbage() : rig_(GetParam()) {}

    void SetUp() override
    {
        /* Caps above every 32-bit length: what a frame meets here is the
         * wire's own limit, which ends the connection (the caps' answer,
         * CKR_DEVICE_MEMORY, is the Limits tests').  Each connection a
         * fault closes is its application's last: the next is a new one,
         * hundreds a second, beyond the rate a peer has by default. */
        rig_.start({{"PKCS11_DAEMON_MAX_REQUEST", "8589934592"}, {"PKCS11_DAEMON_MAX_WORKER_MEMORY", "0"},
                    {"PKCS11_DAEMON_MAX_MEMORY", "0"}, {"PKCS11_DAEMON_MAX_NEW_APPLICATIONS_PER_PEER", "0"}});
        Connection c = rig_.connect();
        WireSession s(c);
        slot_ = s.handshake_and_find_slot(GetParam());
    }

    void TearDown() override
    {
        expect_served("at the end");
        EXPECT_EQ(rig_.stop(), 0) << rig_.log_tail();
    }

    void expect_served(const std::string &when)
    {
        Connection c = rig_.connect();
        std::optional<Response> r = c.call(Request(TRV_RPC_CALL_C_GetSlotInfo).u(slot_));
        EXPECT_TRUE(r && !r->is_error()) << when << ": not served: " << c.error() << "\n" << rig_.log_tail();
    }

    TestDaemon rig_;
    uint64_t slot_ = 0;
};

TEST_P(Garbage, HeaderFailuresCloseTheConnectionWithTheirWarning)
{
    for (const HeaderFailure &c : header_failures())
        expect_refused(rig_, c.what, c.raw, c.warning);
}

TEST_P(Garbage, SignatureOfAnotherCallIsRefused)
{
    for (uint32_t id = 1; id < TRV_RPC_CALL_MAX; ++id) {
        /* The next call whose request signature differs, with its fields. */
        uint32_t other = id;
        do
            other = other % (TRV_RPC_CALL_MAX - 1) + 1;
        while (strcmp(trv_rpc_calls[other].request, trv_rpc_calls[id].request) == 0);
        Bytes message = complete_request(other).message();
        Bytes wrong = concat({be32(id), Bytes(message.begin() + 4, message.end())});
        expect_refused(rig_, call_name(id) + " with the signature of " + call_name(other), frame(wrong),
                       "invalid message: signature doesn't match");
    }
}

TEST_P(Garbage, LengthsUpToTheLimitAreRead)
{
    /* A C_GetInfo request padded with zeros to the frame's length: bytes
     * after the last field are ignored, so each is answered in full. */
    const uint32_t lengths[] = {8, 9, 4096, 1u << 20, 0x0FFFFFFE};
    long rss_before = rig_.stats().rss_kb;
    {
        Connection c = rig_.connect();
        for (uint32_t n : lengths) {
            Bytes message = Request(TRV_RPC_CALL_C_GetInfo).message();
            message.resize(n, 0);
            std::optional<Response> r = c.call(Request(TRV_RPC_CALL_C_GetInfo).raw(Bytes(message.begin() + 8, message.end())),
                                               60000);
            ASSERT_TRUE(r) << "length " << n << ": " << c.error();
            EXPECT_EQ(r->call_id(), (uint32_t)TRV_RPC_CALL_C_GetInfo) << "length " << n;
            EXPECT_TRUE(r->read_all_fields()) << "length " << n << ": " << to_hex(r->bytes());
        }
    }
    expect_served("after the longest request");
    if (kSanitized)
        return; /* a sanitizer's allocator keeps freed blocks for a while */
    /* The connection that carried 256 MB has gone, and its buffer with it. */
    long rss_after = 0;
    for (int i = 0; i < 100; ++i) {
        rss_after = rig_.stats().rss_kb;
        if (rss_after < rss_before + 64 * 1024)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_LT(rss_after, rss_before + 64 * 1024) << "VmRSS " << rss_before << " kB before, " << rss_after
                                                 << " kB after the connection ended";
}

TEST_P(Garbage, RequestCutInsideItsFieldsGetsDeviceError)
{
    const Bytes expected = error_message(CKR_DEVICE_ERROR);
    std::ostringstream wrong;
    Connection c = rig_.connect();
    /* SoftHSM2 has no functions of 3.0: a function the module lacks is
     * answered before its request is read. */
    uint32_t end = GetParam() == Module::SoftHsm ? TRV_RPC_CALL_FIRST_V3 : TRV_RPC_CALL_MAX;
    for (uint32_t id = 1; id < end; ++id) {
        const Bytes full = complete_request(id).message();
        for (size_t cut = header_size(id); cut < full.size(); ++cut) {
            ASSERT_TRUE(c.send_frame(Bytes(full.begin(), full.begin() + (long)cut))) << c.error();
            std::optional<Bytes> got = c.recv_frame();
            ASSERT_TRUE(got) << call_name(id) << " cut at " << cut << " of " << full.size()
                             << ": no response: " << c.error() << "\n"
                             << rig_.log_tail();
            if (*got != expected)
                wrong << call_name(id) << " cut at " << cut << " of " << full.size() << ": " << to_hex(*got) << "\n";
        }
    }
    EXPECT_EQ(wrong.str(), "") << "expected " << to_hex(expected) << " for every cut";
}

/* A response as the daemon may send it: an error response of exactly one
 * code, or the call's own response with every field and nothing more. */
std::string shape_fault(uint32_t id, const Bytes &message)
{
    std::optional<Response> r = Response::parse(message);
    if (!r)
        return "no header";
    if (r->is_error())
        return message.size() == 12 ? "" : "an error response of " + std::to_string(message.size()) + " bytes";
    if (r->call_id() != id)
        return "answered as " + call_name(r->call_id());
    if (r->signature() != trv_rpc_calls[id].response)
        return "signature " + r->signature();
    return r->read_all_fields() ? "" : "fields do not match the signature";
}

TEST_P(Garbage, RandomFramesNeverCrashTheDaemon)
{
    const unsigned seed = 20240611;
    std::mt19937 rng(seed);
    auto random_bytes = [&](size_t n) {
        Bytes b(n);
        for (uint8_t &x : b)
            x = (uint8_t)rng();
        return b;
    };

    /* Whole messages of random bytes: almost all fail to parse, and the
     * connection closes; a new one takes its place. */
    Connection c = rig_.connect();
    for (int i = 0; i < 300; ++i) {
        Bytes message = random_bytes(rng() % 48);
        if (!c.send_frame(message) || !c.recv_frame(5000)) {
            ASSERT_TRUE(c.wait_closed(5000)) << "seed " << seed << " frame " << i << ": neither answered nor closed";
            c = rig_.connect();
        }
    }
    expect_served("after random messages");

    /* A valid header and random field bytes.  Calls with output buffers are
     * left out: their sizes are allocated as announced, so random ones
     * would only measure the machine's memory. */
    std::vector<uint32_t> ids;
    for (uint32_t id = 1; id < TRV_RPC_CALL_MAX; ++id)
        if (!has_output_buffer(id))
            ids.push_back(id);
    c = rig_.connect();
    std::ostringstream faults;
    for (int i = 0; i < 2000; ++i) {
        uint32_t id = ids[rng() % ids.size()];
        Request request = Request(id).raw(random_bytes(rng() % 48));
        std::optional<Bytes> got;
        ASSERT_TRUE(c.send(request) && (got = c.recv_frame(5000)))
            << "seed " << seed << " request " << i << " (" << call_name(id) << " " << to_hex(request.message())
            << "): no response: " << c.error() << "\n"
            << rig_.log_tail();
        std::string fault = shape_fault(id, *got);
        if (!fault.empty())
            faults << call_name(id) << " " << to_hex(request.message()) << ": " << fault << ": " << to_hex(*got) << "\n";
    }
    EXPECT_EQ(faults.str(), "") << "seed " << seed;
}

INSTANTIATE_TEST_SUITE_P(Modules, Garbage, ::testing::Values(Module::TestModule, Module::SoftHsm),
                         ::testing::PrintToStringParamName());

} // namespace
