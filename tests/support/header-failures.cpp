/*
 * Holds a table of malformed requests as raw bytes, each with the warning it must cause, and plays
 * one such request against a running daemon. The table is built on the first call and shared by
 * later ones. The check rests on the daemon's standard output, where it counts the warning before
 * and after sending.
 */
#include "header-failures.h"

#include "trv-rpc.h"

#include <gtest/gtest.h>

namespace trv_test {

using namespace trv_wire;

const std::vector<HeaderFailure> &header_failures()
{
    static const std::string no_id = "invalid message: couldn't read call identifier";
    static const std::string no_sig = "invalid message: couldn't read signature";
    static const std::string mismatch = "invalid message: signature doesn't match";
    // The identifier is reported as a signed 32-bit number, so 0x80000000 appears as -2147483648
    // and 0xffffffff as -1. The signature cut short announces 10 bytes and brings one. The length
    // cases send a bare length, the last with 64 zero bytes behind it, so the refusal has to come
    // from the length alone: 0x0FFFFFFF is 268435455.
    static const std::vector<HeaderFailure> cases = {
        {"empty message", frame({}), no_id},
        {"three bytes", frame(from_hex("00 00 00")), no_id},
        {"call id 0", Request(0, "").frame(), "invalid message: error code in request"},
        {"call id past the table", Request(TRV_RPC_CALL_MAX, "").frame(),
         "invalid message: bad call id: " + std::to_string(TRV_RPC_CALL_MAX)},
        {"call id 0x80000000", Request(0x80000000u, "").frame(), "invalid message: bad call id: -2147483648"},
        {"call id 0xffffffff", Request(0xffffffffu, "u").u(1).frame(), "invalid message: bad call id: -1"},
        {"no signature", Request::without_signature(TRV_RPC_CALL_C_GetSlotInfo).frame(), no_sig},
        {"signature cut short", frame(concat({be32(TRV_RPC_CALL_C_GetSlotInfo), be32(10), text_bytes("u")})),
         no_sig},
        {"absent signature", Request::with_absent_signature(TRV_RPC_CALL_C_GetSlotInfo).u(1).frame(), mismatch},
        {"signature too long", Request(TRV_RPC_CALL_C_GetSlotInfo, "uu").u(1).u(2).frame(), mismatch},
        {"signature of the wrong code", Request(TRV_RPC_CALL_C_GetSlotInfo, "y").y(1).frame(), mismatch},
        {"empty signature for \"u\"", Request(TRV_RPC_CALL_C_GetSlotInfo, "").frame(), mismatch},
        {"length 0x0FFFFFFF", be32(0x0FFFFFFF), "invalid message size from module: 268435455 bytes"},
        {"length 0x10000000", be32(0x10000000), "invalid message size from module: 268435456 bytes"},
        {"length 0xFFFFFFFF", concat({be32(0xFFFFFFFF), repeat(0, 64)}),
         "invalid message size from module: 4294967295 bytes"},
    };
    return cases;
}

void expect_refused(TestDaemon &daemon, const std::string &what, const Bytes &raw, const std::string &warning)
{
    const std::string line = "WARNING: " + warning + "\n";
    // Counted before the request goes out, because several cases share one text: after three
    // signature mismatches on the same daemon the count is 3, and only a fourth line proves this
    // case.
    size_t before = daemon.stdout_count(line);
    Connection c = daemon.connect();
    // A failed ASSERT returns from this function only; the caller goes on with its next case.
    ASSERT_TRUE(c.send_raw(raw)) << what << ": " << c.error();
    Bytes got;
    EXPECT_TRUE(c.wait_closed(5000, &got)) << what << ": the connection stayed open";
    EXPECT_TRUE(got.empty()) << what << ": answered with " << to_hex(got);
    EXPECT_TRUE(daemon.wait_stdout_count(line, before + 1))
        << what << ": no warning \"" << line << "\"\n" << daemon.log_tail();
}

} // namespace trv_test
