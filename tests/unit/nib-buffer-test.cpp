/* The byte buffer: wire forms, bounded reads, failure counting, growth and
 * the zero guarantee of a reset. */
#include "unit-support.h"

#include <gtest/gtest.h>

using namespace unit;

namespace {

/* A buffer from the counting allocator, released at the end of the test. */
struct Buf : ::testing::Test {
    NibBuffer b{};
    void SetUp() override
    {
        // Counters restart before the buffer is made, so the zero live blocks expected in TearDown
        // refer to this test's allocations alone.
        TestAllocator::reset();
        ASSERT_TRUE(nib_buffer_init_full(&b, 64, TestAllocator::allocate));
    }
    void TearDown() override
    {
        // Some tests have already released the buffer by now. This second call is harmless because
        // nib_buffer_uninit leaves the data pointer null and then has nothing to release.
        nib_buffer_uninit(&b);
        EXPECT_EQ(TestAllocator::live, 0);
    }
    void put(const Bytes &bytes) { ASSERT_TRUE(nib_buffer_append(&b, bytes.data(), (uint32_t)bytes.size())); }
    /* Every byte of the allocation, not only those in use, reads zero. */
    void expect_all_zero()
    {
        // The loop runs to the capacity, not the length, since bytes beyond the length may also
        // have been written.
        for (uint32_t i = 0; i < b.capacity; ++i)
            ASSERT_EQ(b.data[i], 0) << "byte " << i << " of " << b.capacity;
    }
};

TEST_F(Buf, WritesBigEndianForms)
{
    EXPECT_TRUE(nib_buffer_add_byte(&b, 0x7f));
    EXPECT_TRUE(nib_buffer_add_uint32(&b, 0x01020304));
    EXPECT_TRUE(nib_buffer_add_uint64(&b, 0x0000000100000002ULL));
    const unsigned char abc[] = {'a', 'b', 'c'};
    EXPECT_TRUE(nib_buffer_add_byte_array(&b, abc, 3));
    EXPECT_TRUE(nib_buffer_add_byte_array(&b, abc, 0));
    // A null pointer writes the absent marker ff ff ff ff, whatever length is given; 12345 must
    // not appear. The zero-length array before it writes 00 00 00 00, so the two stay distinct.
    EXPECT_TRUE(nib_buffer_add_byte_array(&b, nullptr, 12345));
    EXPECT_EQ(to_hex(contents(b)), canon("7f | 01 02 03 04 | 00 00 00 01 00 00 00 02 | 00 00 00 03 61 62 63"
                                         "| 00 00 00 00 | ff ff ff ff"));
    EXPECT_FALSE(nib_buffer_failed(&b));

    // Setting overwrites four bytes already in use, here the uint32 after the first byte, and does
    // not extend the content.
    EXPECT_TRUE(nib_buffer_set_uint32(&b, 1, 0xa0b0c0d0));
    // Five bytes print as ten digits and four spaces, hence the first 14 characters.
    EXPECT_EQ(to_hex(contents(b)).substr(0, 14), canon("7f a0 b0 c0 d0"));
}

TEST_F(Buf, ReadsFormsBackAndAdvances)
{
    // The items start at offsets 0, 1, 9, 13 and 17. The last array's bytes sit at 21 and 22,
    // behind their 4-byte prefix, which gives a length of 23.
    put(hex("7f | 00 00 00 01 00 00 00 02 | ff ff ff ff | 00 00 00 00 | 00 00 00 02 61 62"));
    uint32_t at = 0;
    unsigned char byte = 0;
    // The offset is passed by value for the read and by address for the result, so the same
    // variable can serve as a running position.
    ASSERT_TRUE(nib_buffer_get_byte(&b, at, &at, &byte));
    EXPECT_EQ(byte, 0x7f);
    uint64_t wide = 0;
    ASSERT_TRUE(nib_buffer_get_uint64(&b, at, &at, &wide));
    EXPECT_EQ(wide, 0x0000000100000002ULL);
    EXPECT_EQ(at, 9u);

    // A non-null pointer and a count of 99 go in, so the null and 0 checked below must really have
    // been stored by the call.
    const unsigned char *bytes = b.data;
    uint32_t n = 99;
    ASSERT_TRUE(nib_buffer_get_byte_array(&b, at, &at, &bytes, &n));
    EXPECT_EQ(bytes, nullptr) << "the absent array";
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(at, 13u);

    ASSERT_TRUE(nib_buffer_get_byte_array(&b, at, &at, &bytes, &n));
    EXPECT_NE(bytes, nullptr) << "an empty array is present";
    EXPECT_EQ(n, 0u);

    ASSERT_TRUE(nib_buffer_get_byte_array(&b, at, &at, &bytes, &n));
    // The result points into the buffer's own block and is not a copy. It stays usable only as
    // long as that block does, and growth may replace the block.
    EXPECT_EQ(bytes, b.data + 21) << "returned in place";
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(at, b.length);
    EXPECT_FALSE(nib_buffer_failed(&b));
}

TEST(NibBufferCodec, EncodesAndDecodesRawAddresses)
{
    unsigned char raw[4];
    nib_buffer_encode_uint32(raw, 0x11223344);
    EXPECT_EQ(to_hex(raw, 4), "11 22 33 44");
    EXPECT_EQ(nib_buffer_decode_uint32(raw), 0x11223344u);
}

/* One read at an offset of a buffer holding `length` bytes. */
struct ReadCase {
    const char *what;
    uint32_t length;
    uint32_t offset;
    bool ok;
};

void PrintTo(const ReadCase &c, std::ostream *os)
{
    *os << c.what << " at " << c.offset << " of " << c.length;
}

class Reads : public Buf, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(Reads, AreBoundedByLengthAndFailOnceWithoutMovingTheOffset)
{
    const ReadCase &c = GetParam();
    put(Bytes(c.length, 0x5a));
    // The value variables start at 7 and the offset at the case's own, so a failing read that
    // stored a partial result would show.
    uint32_t at = c.offset;
    uint32_t value32 = 7;
    unsigned char value8 = 7;
    uint64_t value64 = 7;
    int ok = 0;
    std::string what = c.what;
    if (what == "byte")
        ok = nib_buffer_get_byte(&b, at, &at, &value8);
    else if (what == "uint32")
        ok = nib_buffer_get_uint32(&b, at, &at, &value32);
    else
        ok = nib_buffer_get_uint64(&b, at, &at, &value64);
    EXPECT_EQ(ok != 0, c.ok);
    // A read counts as one failure even when it is a uint64 made of two 32-bit halves.
    EXPECT_EQ(b.fail_count, c.ok ? 0 : 1);
    if (!c.ok) {
        EXPECT_EQ(at, c.offset);
        EXPECT_EQ(value8, 7);
        EXPECT_EQ(value32, 7u);
        EXPECT_EQ(value64, 7u);
    }
    EXPECT_EQ(b.length, c.length) << "reads never change the buffer";
}

// A read may end exactly at the length: 4 bytes at 6 of 10 fit, at 7 they do not. At 0xfffffffe
// the sum with 4 wraps to 2 in 32 bits, which a plain comparison with 10 would accept. For a
// uint64 at 0 of 6 the high half would fit, yet the whole read must fail.
INSTANTIATE_TEST_SUITE_P(Bounds, Reads,
                         ::testing::Values(ReadCase{"byte", 10, 9, true}, ReadCase{"byte", 10, 10, false},
                                           ReadCase{"byte", 0, 0, false}, ReadCase{"uint32", 10, 6, true},
                                           ReadCase{"uint32", 10, 7, false}, ReadCase{"uint32", 3, 0, false},
                                           ReadCase{"uint32", 10, 0xfffffffe, false},
                                           ReadCase{"uint64", 16, 8, true}, ReadCase{"uint64", 16, 9, false},
                                           ReadCase{"uint64", 6, 0, false}));

/* Byte arrays whose prefix or bytes do not fit. */
struct ArrayCase {
    const char *name;
    const char *bytes;
};

void PrintTo(const ArrayCase &c, std::ostream *os)
{
    *os << c.name;
}

class BadArrays : public Buf, public ::testing::WithParamInterface<ArrayCase> {};

TEST_P(BadArrays, FailOnceAndKeepTheOffset)
{
    put(hex(GetParam().bytes));
    uint32_t at = 0;
    const unsigned char *bytes = nullptr;
    // The count keeps its starting 7 on failure, so callers can't take it for the length of an
    // array.
    uint32_t n = 7;
    EXPECT_FALSE(nib_buffer_get_byte_array(&b, at, &at, &bytes, &n));
    EXPECT_EQ(at, 0u);
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(b.fail_count, 1);
}

// Lengths from 0x7fffffff upwards are refused, except ff ff ff ff, which stands for the absent
// array; ff ff ff fe is the value just below it. In the last case the prefix asks for 6 bytes and
// 5 follow.
INSTANTIATE_TEST_SUITE_P(Prefixes, BadArrays,
                         ::testing::Values(ArrayCase{"MaxPrefixIsNeverValid", "7f ff ff ff 01 02 03"},
                                           ArrayCase{"PrefixAboveMax", "80 00 00 00 01 02 03"},
                                           ArrayCase{"LargestNonAbsentPrefix", "ff ff ff fe 01 02 03"},
                                           ArrayCase{"PrefixTooLongForWhatRemains", "00 00 00 06 01 02 03 04 05"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Buf, ShortPrefixFailsOnce)
{
    put(hex("00 00 00"));
    uint32_t at = 0;
    // Both result pointers are null, which is allowed for a caller that only wants to step over an
    // array. Three bytes can't hold the prefix, and that counts as one failure.
    EXPECT_FALSE(nib_buffer_get_byte_array(&b, at, &at, nullptr, nullptr));
    EXPECT_EQ(b.fail_count, 1);
}

TEST_F(Buf, FailureCountStaysUntilResetAndOperationsGoOn)
{
    put(hex("01 02"));
    EXPECT_FALSE(nib_buffer_get_uint32(&b, 0, nullptr, nullptr));
    // A recorded failure does not block later operations, so their own results say nothing about
    // earlier ones. A caller that checks only at the end has to ask nib_buffer_failed.
    EXPECT_TRUE(nib_buffer_get_byte(&b, 0, nullptr, nullptr));
    EXPECT_TRUE(nib_buffer_add_byte(&b, 3));
    EXPECT_EQ(b.fail_count, 1);
    EXPECT_TRUE(nib_buffer_failed(&b));
    // Two bytes were put and one added, so three are in use. The limit is the length, not the
    // 64-byte capacity.
    EXPECT_FALSE(nib_buffer_set_uint32(&b, 0, 1)) << "fewer than 4 bytes in use";
    EXPECT_EQ(b.fail_count, 2);
    nib_buffer_reset(&b);
    EXPECT_EQ(b.fail_count, 0);
    EXPECT_FALSE(nib_buffer_failed(&b));
}

TEST_F(Buf, OversizedArrayFailsAndAppendsNothing)
{
    put(hex("01"));
    const unsigned char one = 1; // never read: the length is refused first
    // The refused length is the same 0x7fffffff that reads reject. The length stays 1, so not even
    // the prefix may be written before the check.
    EXPECT_FALSE(nib_buffer_add_byte_array(&b, &one, 0x7fffffff));
    EXPECT_EQ(b.length, 1u);
    EXPECT_EQ(b.fail_count, 1);
}

TEST(NibBufferGrowth, CapacityFollowsTheDoublingRule)
{
    // A request equal to or above the capacity doubles it, and if the doubled size is still too
    // small the request is added on top.
    struct Case {
        uint32_t initial, reserve, capacity;
    } cases[] = {
        {64, 63, 64},   // 64 bytes hold 63 without reallocating
        {64, 64, 128},  // reserving exactly the capacity grows it
        {64, 200, 328}, // 2 x 64 is short of 200, so 128 + 200
        {0, 0, 64},     // an initial size of 0 means 64
    };
    for (const Case &c : cases) {
        NibBuffer b{};
        // A null allocator is accepted and still gives a working buffer, which nib_buffer_uninit
        // can release.
        ASSERT_TRUE(nib_buffer_init_full(&b, c.initial, nullptr));
        EXPECT_EQ(b.capacity, c.initial ? c.initial : 64u);
        // The last row reserves nothing, so it checks the initial size alone.
        if (c.reserve) {
            EXPECT_TRUE(nib_buffer_reserve(&b, c.reserve));
        }
        EXPECT_EQ(b.capacity, c.capacity) << "init " << c.initial << ", reserve " << c.reserve;
        EXPECT_EQ(b.length, 0u);
        nib_buffer_uninit(&b);
    }
}

TEST_F(Buf, FailedReservationKeepsDataLengthAndCapacity)
{
    put(hex("01 02 03"));
    unsigned char *data = b.data;
    // From here on the allocator refuses requests. The first block already exists, so only
    // operations that must grow it fail.
    TestAllocator::fail_from = 1;

    // Three of 64 bytes are in use, so each request for 100 more needs a new block. Reserving 64
    // does too, since a request equal to the capacity grows the buffer.
    struct Op {
        const char *name;
        std::function<int()> run;
    } ops[] = {
        {"reserve", [&] { return nib_buffer_reserve(&b, 64); }},
        {"add_empty", [&] { return nib_buffer_add_empty(&b, 100) != nullptr; }},
        {"append", [&] { return nib_buffer_append(&b, data, 100); }},
        {"add_byte_array", [&] { return nib_buffer_add_byte_array(&b, data, 100); }},
    };
    for (const Op &op : ops) {
        uint32_t length = b.length;
        // Failures add up over the loop, so each step compares with the count just before it. The
        // unchanged length also means that a byte array that fails leaves no prefix behind.
        int32_t before = b.fail_count;
        EXPECT_FALSE(op.run()) << op.name;
        EXPECT_EQ(b.fail_count, before + 1) << op.name << " counts its failure once";
        EXPECT_EQ(b.data, data) << op.name;
        EXPECT_EQ(b.capacity, 64u) << op.name;
        EXPECT_EQ(b.length, length) << op.name;
    }
    EXPECT_EQ(to_hex(b.data, 3), "01 02 03");
}

TEST_F(Buf, Uint64WhoseLowHalfFindsNoMemoryLeavesItsHighHalf)
{
    // With 57 bytes in use the high half ends at 61 and fits in 64, while the low half would end
    // at 65 and needs growth. The write is not undone, so after a failure the content can end in a
    // partial number.
    put(Bytes(57, 0));
    TestAllocator::fail_from = 1;
    EXPECT_FALSE(nib_buffer_add_uint64(&b, 0x0102030405060708ULL));
    EXPECT_EQ(b.fail_count, 1);
    EXPECT_EQ(b.length, 61u);
    EXPECT_EQ(to_hex(b.data + 57, 4), "01 02 03 04");
}

TEST(NibBufferInit, FailedInitLeavesNothingAndLaterAddsFail)
{
    TestAllocator::reset(1);
    NibBuffer b;
    // The fields are filled with junk first, so the zeros and nulls below must come from the
    // failed init itself.
    memset(&b, 0x5c, sizeof(b));
    EXPECT_FALSE(nib_buffer_init_full(&b, 64, TestAllocator::allocate));
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.allocator, nullptr);
    EXPECT_EQ(b.length, 0u);
    EXPECT_EQ(b.capacity, 0u);
    EXPECT_EQ(b.fail_count, 1);
    // The buffer has neither memory nor allocator now; an add must report failure and count it
    // rather than write through the null pointer.
    EXPECT_FALSE(nib_buffer_add_byte(&b, 1));
    EXPECT_EQ(b.fail_count, 2);
    nib_buffer_uninit(&b);
    EXPECT_EQ(TestAllocator::live, 0);
}

TEST(NibBufferUninit, NullAndZeroedBuffersReleaseNothing)
{
    TestAllocator::reset();
    nib_buffer_uninit(nullptr);
    NibBuffer zeroed{};
    nib_buffer_uninit(&zeroed);
    NibBuffer no_data{};
    // An allocator without data must not be called, not even with a null block, yet the field is
    // still cleared.
    no_data.allocator = TestAllocator::allocate;
    nib_buffer_uninit(&no_data);
    EXPECT_EQ(TestAllocator::calls, 0);
    EXPECT_EQ(no_data.allocator, nullptr);
}

/* What a buffer held (a PIN, a key) is cleared before its memory goes back
 * to the allocator: when it grows into a new block and when it is
 * released, whether or not it was reset first. */
TEST_F(Buf, MemoryGoesBackCleared)
{
    // The steps run in order on one buffer, and each starts from the state the previous one left.
    struct Step {
        const char *name;
        std::function<void()> run;
    } steps[] = {
        {"growth", [&] { put(Bytes(500, 0x31)); }},
        {"growth of a reserved area written past length",
         [&] {
             // The 5000 bytes are written without raising the length, and the 50000 then force a
             // move. Clearing only the bytes counted as content would hand the old block back with
             // 0x32 in it.
             ASSERT_TRUE(nib_buffer_reserve(&b, 5000));
             memset(b.data, 0x32, 5000);
             ASSERT_TRUE(nib_buffer_reserve(&b, 50000));
         }},
        {"release", [&] { nib_buffer_uninit(&b); }},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        s.run();
        EXPECT_EQ(TestAllocator::released_unwiped, 0);
    }
    EXPECT_EQ(TestAllocator::live, 0);
}

TEST_F(Buf, UninitReleasesThroughTheAllocatorAndClears)
{
    // A hundred bytes exceed the initial 64, so the block released here is one that came from
    // growth.
    put(Bytes(100, 1));
    nib_buffer_uninit(&b);
    EXPECT_EQ(TestAllocator::live, 0);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.length, 0u);
    EXPECT_EQ(b.capacity, 0u);
}

/*
 * A reset clears only what was written since the previous one, yet every
 * byte of the allocation must read zero afterwards: growth hands out memory
 * that the test allocator fills with 0xAA, and the connection layer writes
 * received bytes into a reserved area before they count as content.
 */
TEST_F(Buf, ResetLeavesTheWholeAllocationZero)
{
    // All steps share one buffer, whose capacity survives each reset. A small fill therefore also
    // shows whether remains of a larger one were left behind.
    struct Step {
        const char *name;
        std::function<void()> fill;
    } steps[] = {
        {"bytes in use", [&] { put(Bytes(40, 0xee)); }},
        {"after growth", [&] { put(Bytes(500, 0xee)); }},
        {"reserved area written past length",
         [&] {
             // The earlier 500 bytes already enlarged the block, so this reservation needs no
             // growth and the length stays 0. The reset has to clear by what was reserved, not by
             // the length.
             ASSERT_TRUE(nib_buffer_reserve(&b, 300));
             memset(b.data, 0xee, 300);
         }},
        {"received frame made content",
         [&] {
             ASSERT_TRUE(nib_buffer_reserve(&b, 2000));
             memset(b.data, 0xee, 2000);
             // The reserved bytes become content only here, after they were written, so the reset
             // must cover them through the new length as well.
             ASSERT_NE(nib_buffer_add_empty(&b, 2000), nullptr);
         }},
        {"small message after a large one", [&] { put(Bytes(3, 0xee)); }},
        {"reserve within capacity, written", [&] {
             // Even a reservation far below the capacity has to be remembered as possibly written,
             // because the buffer can't see the write that follows.
             ASSERT_TRUE(nib_buffer_reserve(&b, 10));
             memset(b.data, 0xee, 10);
         }},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        s.fill();
        nib_buffer_reset(&b);
        EXPECT_EQ(b.length, 0u);
        expect_all_zero();
    }
}

} // namespace
