/* The call state: per-request memory and the reuse of the two messages. */
#include "dispatch-support.h"

using namespace unit;

namespace {

using CallStateOps = CallStateTest;

TEST_F(CallStateOps, InitGivesTwoResetMessagesAndAnEmptyChain)
{
    ASSERT_NE(cs.req, nullptr);
    ASSERT_NE(cs.resp, nullptr);
    EXPECT_NE(cs.req, cs.resp);
    EXPECT_EQ(cs.allocated, nullptr);
    EXPECT_EQ(cs.req->call_id, 0);
    EXPECT_EQ(cs.resp->buffer.length, 0u);
}

TEST_F(CallStateOps, AllocGivesMemoryThatReadsFF)
{
    EXPECT_NE(call_alloc(&cs, 0), nullptr) << "zero usable bytes, still an address";
    EXPECT_EQ(call_alloc(&cs, -1), nullptr);
    // INT32_MIN is the one negative int whose negation does not fit in an int, so it is tried next
    // to -1.
    EXPECT_EQ(call_alloc(&cs, INT32_MIN), nullptr);

    // 1 and 7 are smaller than the strictest alignment, so an aligned address cannot come from the
    // requested size alone.
    const int sizes[] = {1, 7, 24, 4096};
    for (int n : sizes) {
        unsigned char *p = static_cast<unsigned char *>(call_alloc(&cs, n));
        ASSERT_NE(p, nullptr);
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(p[i], 0xFF) << "byte " << i << " of " << n;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(max_align_t), 0u) << "fit for any structure";
        memset(p, 0, n); // a block is the caller's alone
    }
    EXPECT_NE(cs.allocated, nullptr);
}

// A product past INT32_MAX is refused, not truncated. With 8-byte CK_ULONG, 0x10000000 elements
// make 0x80000000, one byte too many; 0xaaaaaaab attributes of 24 bytes make 0x1000000008, whose
// low 32 bits are a harmless-looking 8.
TEST_F(CallStateOps, AllocArrayRefusesByteSizesPastInt32)
{
    struct Case {
        uint64_t count;
        size_t size;
        bool ok;
    } cases[] = {
        {0, sizeof(CK_ATTRIBUTE), true},
        {3, sizeof(CK_ULONG), true},
        {0x80000000ULL, 1, false},
        {0x10000000ULL, sizeof(CK_ULONG), false},
        {0x20000001ULL, sizeof(CK_ULONG), false}, // wraps to 8 in 32 bits
        {0xaaaaaaabULL, sizeof(CK_ATTRIBUTE), false},
        {0x100000001ULL, 1, false}, // wraps to 1 in 32 bits
        {UINT64_MAX, 2, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(call_alloc_array(&cs, c.count, c.size) != nullptr, c.ok) << c.count << " x " << c.size;
}

TEST_F(CallStateOps, ResetEmptiesChainAndMessages)
{
    for (int round = 0; round < 2; ++round) { // the second reset finds the chain empty
        SCOPED_TRACE(round);
        if (round == 0) {
            ASSERT_NE(call_alloc(&cs, 100), nullptr);
            ASSERT_NE(call_alloc(&cs, 10), nullptr);
        }
        ASSERT_TRUE(trv_rpc_message_prep(cs.resp, TRV_RPC_CALL_C_GetInfo, TRV_RPC_RESPONSE));
        // The first 8 bytes of the prepared response are its call id and signature length, enough
        // to make the request nonempty too. In the second round this also shows that both messages
        // are usable again after a reset.
        ASSERT_TRUE(nib_buffer_append(&cs.req->buffer, cs.resp->buffer.data, 8));
        // The counts are set by hand because no append failed here; a reset that kept them would
        // leave the message marked as failed for the next request.
        cs.req->buffer.fail_count = 2;
        cs.resp->buffer.fail_count = 1;
        call_reset(&cs);
        EXPECT_EQ(cs.allocated, nullptr);
        for (TrvRpcMessage *m : {cs.req, cs.resp}) {
            EXPECT_EQ(m->buffer.length, 0u);
            EXPECT_FALSE(nib_buffer_failed(&m->buffer));
            EXPECT_EQ(m->call_id, 0);
            EXPECT_EQ(m->signature, nullptr);
        }
    }
}

// Stands outside the fixture because it calls call_uninit itself, and TearDown would do so a
// second time.
TEST(CallStateLifecycle, UninitLeavesNoMessages)
{
    CallState cs{};
    cs.sock = 5; // any value: nothing here touches the socket
    ASSERT_TRUE(call_init(&cs));
    ASSERT_NE(call_alloc(&cs, 32), nullptr);
    call_uninit(&cs);
    EXPECT_EQ(cs.req, nullptr);
    EXPECT_EQ(cs.resp, nullptr);
    EXPECT_EQ(cs.allocated, nullptr);
    EXPECT_EQ(cs.sock, 5);
}

} // namespace
