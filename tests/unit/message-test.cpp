/* The call table's signatures and the message codec: parsing received
 * headers, the signature cursor, and the bytes of the writers. */
#include "unit-support.h"

#include <gtest/gtest.h>

using namespace unit;

namespace {

// Rows are found by id, so this also fixes each call's place in the table. A signature is a string
// of field codes, some of them two characters long: "ay" is one byte array, "uu" is two numbers.
TEST(CallTable, RowsCarryTheirSignatures)
{
    struct Row {
        int id;
        const char *name, *request, *response;
    } rows[] = {
        {1, "C_Initialize", "ay", ""},
        {2, "C_Finalize", "", ""},
        {4, "C_GetSlotList", "yfu", "au"},
        {6, "C_GetTokenInfo", "u", "ssssuuuuuuuuuuuvvs"},
        {9, "C_InitToken", "uayz", ""},
        {20, "C_SetOperationState", "uayuu", ""},
        {27, "C_GetAttributeValue", "uufA", "aAu"},
        {32, "C_EncryptInit", "uMu", ""},
        {62, "C_GenerateKeyPair", "uMaAaA", "uu"},
        {63, "C_WrapKey", "uMuufy", "ay"},
        {64, "C_UnwrapKey", "uMuayaA", "u"},
        {67, "C_GenerateRandom", "ufy", "ay"},
    };
    for (const Row &r : rows) {
        const TrvRpcCall &call = trv_rpc_calls[r.id];
        EXPECT_STREQ(call.name, r.name) << r.id;
        EXPECT_STREQ(call.request, r.request) << r.name;
        EXPECT_STREQ(call.response, r.response) << r.name;
    }
    // Entry 0 has null signatures, not empty ones, and the difference matters. With a null
    // signature the cursor check accepts any field, while an empty one, like C_Finalize's, allows
    // no field at all.
    EXPECT_STREQ(trv_rpc_calls[0].name, "ERROR");
    EXPECT_EQ(trv_rpc_calls[0].request, nullptr);
    EXPECT_EQ(trv_rpc_calls[0].response, nullptr);
}

// The predicate is narrower than "holds a number": CKA_VALUE_LEN and CKA_MODULUS_BITS are CK_ULONG
// values in PKCS #11 too, yet they must give false.
TEST(CallTable, UlongAttributeTypesAreExactlyTheFour)
{
    const CK_ATTRIBUTE_TYPE ulong_types[] = {CKA_CLASS, CKA_CERTIFICATE_TYPE, CKA_KEY_TYPE, CKA_HW_FEATURE_TYPE};
    for (CK_ATTRIBUTE_TYPE t : ulong_types)
        EXPECT_TRUE(trv_rpc_has_ulong_parameter(t)) << t;
    const CK_ATTRIBUTE_TYPE others[] = {CKA_VALUE_LEN, CKA_MODULUS_BITS, CKA_VALUE, CKA_TOKEN};
    for (CK_ATTRIBUTE_TYPE t : others)
        EXPECT_FALSE(trv_rpc_has_ulong_parameter(t)) << t;

    /* With an 8-byte CK_ULONG no value is ever of the wrong size. */
    CK_ULONG cls = CKO_SECRET_KEY;
    CK_ATTRIBUTE attr = {CKA_CLASS, &cls, sizeof(cls)};
    // The attribute has the host's own CK_ULONG size, so a host with 4-byte values expects 1 here
    // and a 64-bit host 0.
    EXPECT_EQ(trv_rpc_has_bad_sized_ulong_parameter(&attr), sizeof(CK_ULONG) == 8 ? 0 : 1);
}

/* A message from the standard allocator, freed at the end. */
struct Msg : ::testing::Test {
    TrvRpcMessage *m = nullptr;
    // A failed assertion here skips the test body, but gtest still runs TearDown, which then
    // passes null to the free function.
    void SetUp() override { ASSERT_NE(m = trv_rpc_message_new(nib_buffer_std_realloc), nullptr); }
    void TearDown() override { trv_rpc_message_free(m); }
    // Puts raw bytes into the message as if they had come from a peer; the test calls the parser
    // itself. A failed assertion in here leaves this helper but not the calling test.
    void receive(const Bytes &bytes)
    {
        // Without the reset a second receive in the same test would append to the first message
        // and keep its read offset and failure count.
        trv_rpc_message_reset(m);
        ASSERT_TRUE(nib_buffer_append(&m->buffer, bytes.data(), (uint32_t)bytes.size()));
    }
    /* The bytes after the header of a prepared response. */
    std::string fields(uint32_t header)
    {
        // The caller gives the header's size, which must not exceed the message. It is 4 for an
        // ERROR response, whose header is the call id alone.
        Bytes all = contents(m);
        return to_hex(Bytes(all.begin() + header, all.end()));
    }
};

struct ParseCase {
    // Becomes the suffix of the test's name, so it must be unique within the suite and made of
    // letters, digits and underscores.
    const char *name;
    const char *bytes;
    bool ok;
    const char *output; // what the diagnostic channel shows
};

// gtest finds this overload through the argument's namespace, so it has to stay beside the type.
// Failures then show the message bytes instead of a dump of the struct.
void PrintTo(const ParseCase &c, std::ostream *os)
{
    *os << c.bytes;
}

class Parse : public Msg, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(Parse, ValidatesTheHeaderAgainstTheCallTable)
{
    const ParseCase &c = GetParam();
    receive(hex(c.bytes));
    // Neither expected value is -1, so a parse that never ran cannot pass. The comparison also
    // holds the parser to exactly 1 or 0.
    int ok = -1;
    // The parser's warnings go to standard output, so the call runs under capture. Accepted
    // messages must print nothing.
    std::string out = capture_stdout([&] { ok = trv_rpc_message_parse(m, TRV_RPC_REQUEST); });
    EXPECT_EQ(ok, c.ok ? 1 : 0);
    EXPECT_EQ(out, c.output);
}

// A header is a 4-byte call id, a 4-byte signature length and the signature, all checked against
// the table. Call 5 expects "u" (75): length 2 with one byte left cannot be read, "uu" and "y" do
// not match. Length ff ff ff ff means no signature, which equals call 2's empty one but not "u".
// The id is signed, so 80 00 00 00 must be refused as negative before it can index the table.
// Fields are not looked at here; missing ones show up when they are read.
INSTANTIATE_TEST_SUITE_P(
    Requests, Parse,
    ::testing::Values(
        ParseCase{"ThreeBytes", "00 00 00", false, "WARNING: invalid message: couldn't read call identifier\n"},
        ParseCase{"ErrorCodeInRequest", "00 00 00 00 00 00 00 00", false,
                  "WARNING: invalid message: error code in request\n"},
        ParseCase{"CallIdPastTheTable", "00 00 00 5a 00 00 00 00", false,
                  "WARNING: invalid message: bad call id: 90\n"},
        ParseCase{"CallIdWithTopBit", "80 00 00 00 00 00 00 00", false,
                  "WARNING: invalid message: bad call id: -2147483648\n"},
        ParseCase{"SignatureMissing", "00 00 00 02", false, "WARNING: invalid message: couldn't read signature\n"},
        ParseCase{"SignatureRunsPastTheEnd", "00 00 00 05 00 00 00 02 75", false,
                  "WARNING: invalid message: couldn't read signature\n"},
        ParseCase{"SignatureMismatch", "00 00 00 05 00 00 00 02 75 75", false,
                  "WARNING: invalid message: signature doesn't match\n"},
        ParseCase{"SameLengthOtherCodes", "00 00 00 05 00 00 00 01 79", false,
                  "WARNING: invalid message: signature doesn't match\n"},
        ParseCase{"AbsentSignatureForANonEmptyOne", "00 00 00 05 ff ff ff ff", false,
                  "WARNING: invalid message: signature doesn't match\n"},
        ParseCase{"EmptySignature", "00 00 00 02 00 00 00 00", true, ""},
        ParseCase{"AbsentSignatureMatchesEmpty", "00 00 00 02 ff ff ff ff", true, ""},
        ParseCase{"FieldsMayBeMissing", "00 00 00 05 00 00 00 01 75", true, ""},
        ParseCase{"TrailingBytesIgnored", "00 00 00 02 00 00 00 00 de ad be ef", true, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Msg, ParsedRequestStandsAtItsFirstField)
{
    // The slot number needs more than 32 bits, so a reader that dropped the upper half would be
    // noticed.
    receive(concat({u32(5), array(text("u")), u64(0x0000000100000005ULL)}));
    ASSERT_TRUE(trv_rpc_message_parse(m, TRV_RPC_REQUEST));
    EXPECT_EQ(m->call_id, 5);
    EXPECT_EQ(m->call_type, TRV_RPC_REQUEST);
    // Both sides are char pointers, so this compares addresses, not text.
    EXPECT_EQ(m->signature, trv_rpc_calls[5].request) << "points into the table";
    // 4 bytes of call id, 4 of signature length and 1 of signature make 9.
    EXPECT_EQ(m->read_offset, 9u);
    // A message counts as verified once the cursor has reached the end of the signature. Reading
    // the one "u" field below takes it there.
    EXPECT_FALSE(trv_rpc_message_is_verified(m));
    CK_ULONG slot = 0;
    ASSERT_TRUE(trv_rpc_message_read_ulong(m, &slot));
    EXPECT_EQ(slot, (CK_ULONG)0x0000000100000005ULL);
    EXPECT_TRUE(trv_rpc_message_is_verified(m));
}

TEST_F(Msg, ReadsFailOnMissingBytes)
{
    // The message ends right after its signature. Parsing succeeds, and the first field read fails
    // and marks the buffer as failed.
    receive(concat({u32(4), array(text("yfu"))}));
    ASSERT_TRUE(trv_rpc_message_parse(m, TRV_RPC_REQUEST));
    EXPECT_FALSE(trv_rpc_message_read_byte(m, nullptr));
    EXPECT_TRUE(nib_buffer_failed(&m->buffer));

    // Seven of the eight bytes a number takes. The reset in receive() has cleared the failure left
    // by the first half.
    receive(concat({u32(5), array(text("u")), hex("00 00 00 00 00 00 01")}));
    ASSERT_TRUE(trv_rpc_message_parse(m, TRV_RPC_REQUEST));
    EXPECT_FALSE(trv_rpc_message_read_ulong(m, nullptr));
}

TEST_F(Msg, VerifyPartMovesTheCursorOnlyOnAMatch)
{
    ASSERT_TRUE(trv_rpc_message_prep(m, TRV_RPC_CALL_C_GetAttributeValue, TRV_RPC_RESPONSE));
    EXPECT_STREQ(m->sig_cursor, "aAu");
    // The signature does contain a "u", but not at the cursor. A mismatch must leave the cursor
    // alone, or the checks after it would start from the wrong place.
    EXPECT_FALSE(trv_rpc_message_verify_part(m, "u"));
    EXPECT_STREQ(m->sig_cursor, "aAu");
    // The part is longer than what is left of the signature, so the comparison has to stop at the
    // signature's end and fail.
    EXPECT_FALSE(trv_rpc_message_verify_part(m, "aAuu")) << "nothing matches past the end";
    EXPECT_TRUE(trv_rpc_message_verify_part(m, "aA"));
    EXPECT_STREQ(m->sig_cursor, "u");
    EXPECT_FALSE(trv_rpc_message_is_verified(m));
    EXPECT_TRUE(trv_rpc_message_verify_part(m, "u"));
    EXPECT_TRUE(trv_rpc_message_is_verified(m));

    // A null signature leaves a null cursor, which accepts any part and counts as verified from
    // the start. The writer tests below depend on this.
    ASSERT_TRUE(trv_rpc_message_prep(m, TRV_RPC_CALL_ERROR, TRV_RPC_RESPONSE));
    EXPECT_EQ(m->sig_cursor, nullptr);
    EXPECT_TRUE(trv_rpc_message_verify_part(m, "ay")) << "no signature, no test";
    EXPECT_TRUE(trv_rpc_message_is_verified(m));
}

TEST_F(Msg, PreparedHeaders)
{
    // An empty signature still sends its length, four zero bytes, whereas the ERROR response has
    // no signature part at all. That makes 8 bytes for C_Finalize and 4 for ERROR.
    struct Case {
        int id;
        const char *bytes;
    } cases[] = {
        {TRV_RPC_CALL_C_Finalize, "00 00 00 02 00 00 00 00"},
        {TRV_RPC_CALL_C_GetInfo, "00 00 00 03 00 00 00 05 76 73 75 73 76"},
        {TRV_RPC_CALL_ERROR, "00 00 00 00"},
    };
    for (const Case &c : cases) {
        // The same message is prepared again without a reset in between, so prep must itself drop
        // the previous header for the bytes to match.
        ASSERT_TRUE(trv_rpc_message_prep(m, c.id, TRV_RPC_RESPONSE));
        EXPECT_EQ(to_hex(contents(m)), canon(c.bytes)) << c.id;
        EXPECT_EQ(m->call_type, TRV_RPC_RESPONSE);
    }
    // The same kind of header, with the signature now taken from the table's request column: 75 is
    // "u".
    ASSERT_TRUE(trv_rpc_message_prep(m, TRV_RPC_CALL_C_GetSlotInfo, TRV_RPC_REQUEST));
    EXPECT_EQ(to_hex(contents(m)), canon("00 00 00 05 00 00 00 01 75"));
}

TEST_F(Msg, ErrorResponseIsTwelveBytes)
{
    ASSERT_TRUE(trv_rpc_message_prep(m, TRV_RPC_CALL_ERROR, TRV_RPC_RESPONSE));
    // Allowed because the ERROR call has no signature to check against. The return value
    // CKR_DEVICE_MEMORY is 0x31 and travels as a full 8-byte number after the 4-byte id.
    ASSERT_TRUE(trv_rpc_message_write_ulong(m, CKR_DEVICE_MEMORY));
    EXPECT_EQ(to_hex(contents(m)), canon("00 00 00 00 | 00 00 00 00 00 00 00 31"));
}

TEST_F(Msg, ResetClearsHeaderAndBuffer)
{
    ASSERT_TRUE(trv_rpc_message_prep(m, TRV_RPC_CALL_C_GetInfo, TRV_RPC_RESPONSE));
    // Set by hand to stand for earlier failed buffer operations; a nonzero count is what marks a
    // buffer as failed.
    m->buffer.fail_count = 3;
    trv_rpc_message_reset(m);
    EXPECT_EQ(m->call_id, 0);
    EXPECT_EQ(m->call_type, 0);
    EXPECT_EQ(m->signature, nullptr);
    EXPECT_EQ(m->sig_cursor, nullptr);
    EXPECT_EQ(m->read_offset, 0u);
    EXPECT_EQ(m->buffer.length, 0u);
    EXPECT_FALSE(nib_buffer_failed(&m->buffer));
}

/* Field writers into a message without signature, so that any code goes. */
struct WriteCase {
    const char *name;
    // Returns nonzero on success, as the writers do. The lambdas capture nothing and get the
    // fixture's message as their argument.
    std::function<int(TrvRpcMessage *)> write;
    const char *bytes;
};

void PrintTo(const WriteCase &c, std::ostream *os)
{
    *os << c.bytes;
}

class Writes : public Msg, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(Writes, AppendTheWireForm)
{
    // The ERROR response serves as a blank sheet: its null signature lets any writer go first, and
    // its header is just the 4 bytes that fields(4) skips.
    ASSERT_TRUE(trv_rpc_message_prep(m, TRV_RPC_CALL_ERROR, TRV_RPC_RESPONSE));
    EXPECT_TRUE(GetParam().write(m));
    EXPECT_EQ(fields(4), canon(GetParam().bytes));
}

const unsigned char abc[] = {'a', 'b', 'c'};
const CK_ULONG seven_eight_nine[] = {7, 8, 9};
// Not const, because an attribute's value pointer is a plain void pointer.
CK_BYTE value5[] = {1, 2, 3, 4, 5};
const CK_VERSION version_2_40 = {2, 40};
const CK_UTF8CHAR padded[] = "ab  ";

// Byte and number arrays start with a flag: 01 when data follows, 00 when just the length or count
// is sent. So a null pointer with 256 gives 00 and then 00 00 01 00, while a real pointer with
// length 0 still gives 01. Space strings have no flag, and the version's 40 is 28 in hex.
INSTANTIATE_TEST_SUITE_P(
    Fields, Writes,
    ::testing::Values(
        WriteCase{"UlongAllBits", [](TrvRpcMessage *m) { return trv_rpc_message_write_ulong(m, (CK_ULONG)-1); },
                  "ff ff ff ff ff ff ff ff"},
        WriteCase{"UlongSmall", [](TrvRpcMessage *m) { return trv_rpc_message_write_ulong(m, 0x150); },
                  "00 00 00 00 00 00 01 50"},
        WriteCase{"ByteArrayLengthOnly",
                  [](TrvRpcMessage *m) { return trv_rpc_message_write_byte_array(m, nullptr, 256); },
                  "00 00 00 01 00"},
        WriteCase{"ByteArrayWithData",
                  [](TrvRpcMessage *m) { return trv_rpc_message_write_byte_array(m, abc, 3); },
                  "01 00 00 00 03 61 62 63"},
        WriteCase{"ByteArrayEmpty", [](TrvRpcMessage *m) { return trv_rpc_message_write_byte_array(m, abc, 0); },
                  "01 00 00 00 00"},
        WriteCase{"UlongArrayCountOnly",
                  [](TrvRpcMessage *m) { return trv_rpc_message_write_ulong_array(m, nullptr, 3); },
                  "00 00 00 00 03"},
        WriteCase{"UlongArrayWithData",
                  [](TrvRpcMessage *m) { return trv_rpc_message_write_ulong_array(m, seven_eight_nine, 3); },
                  "01 00 00 00 03 | 00 00 00 00 00 00 00 07 | 00 00 00 00 00 00 00 08 | 00 00 00 00 00 00 00 09"},
        WriteCase{"Version", [](TrvRpcMessage *m) { return trv_rpc_message_write_version(m, &version_2_40); },
                  "02 28"},
        WriteCase{"SpaceString", [](TrvRpcMessage *m) { return trv_rpc_message_write_space_string(m, padded, 4); },
                  "00 00 00 04 61 62 20 20"},
        WriteCase{"AttributesAbsent",
                  [](TrvRpcMessage *m) { return trv_rpc_message_write_attribute_array(m, nullptr, 0); },
                  "ff ff ff ff"},
        WriteCase{"AttributesNone",
                  [](TrvRpcMessage *m) {
                      // A real pointer with count 0 must give a count of zero, unlike the null
                      // array above, which gives ff ff ff ff. The one element is there since C++
                      // has no zero-length arrays.
                      CK_ATTRIBUTE none[1] = {};
                      return trv_rpc_message_write_attribute_array(m, none, 0);
                  },
                  "00 00 00 00"},
        WriteCase{"Attributes",
                  [](TrvRpcMessage *m) {
                      // Each attribute is its type, a validity byte, and if valid its length
                      // followed by the value as a byte array with a length of its own. The 5-byte
                      // value therefore shows 5 twice, and the empty one 0 twice. A null value
                      // with length 7 keeps the 7 and sends ff ff ff ff for the value. Length -1
                      // ends after validity byte 00, even though its pointer is set.
                      CK_ATTRIBUTE attrs[] = {
                          {CKA_VALUE, value5, 5},                 // a value
                          {CKA_LABEL, nullptr, 7},                // a length without value
                          {CKA_PRIVATE_EXPONENT, value5, (CK_ULONG)-1}, // unavailable
                          {CKA_ID, value5, 0},                    // empty value
                      };
                      return trv_rpc_message_write_attribute_array(m, attrs, 4);
                  },
                  "00 00 00 04"
                  "| 00 00 00 11 01 00 00 00 05 00 00 00 05 01 02 03 04 05"
                  "| 00 00 00 03 01 00 00 00 07 ff ff ff ff"
                  "| 00 00 01 23 00"
                  "| 00 00 01 02 01 00 00 00 00 00 00 00 00"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Msg, UlongAttributeTravelsInTheHostsOwnWidth)
{
    /* On this 64-bit host a CK_ULONG value is 8 bytes in host order and is
     * not widened further. */
    static_assert(sizeof(CK_ULONG) == 8, "these bytes are those of a 64-bit host");
    // CKO_SECRET_KEY is 4, so its copied bytes start with 04 on a little-endian host. Numbers from
    // trv_rpc_message_write_ulong go out high byte first instead.
    CK_ULONG cls = CKO_SECRET_KEY;
    CK_ATTRIBUTE attr = {CKA_CLASS, &cls, sizeof(cls)};
    ASSERT_TRUE(trv_rpc_message_prep(m, TRV_RPC_CALL_ERROR, TRV_RPC_RESPONSE));
    ASSERT_TRUE(trv_rpc_message_write_attribute_array(m, &attr, 1));
    EXPECT_EQ(fields(4), canon("00 00 00 01 | 00 00 00 00 01 00 00 00 08 | 00 00 00 08 04 00 00 00 00 00 00 00"));
}

TEST_F(Msg, WritersReportAnEarlierFailure)
{
    ASSERT_TRUE(trv_rpc_message_prep(m, TRV_RPC_CALL_ERROR, TRV_RPC_RESPONSE));
    // No signature stands in the way here, so the failure count alone must make each writer return
    // false.
    m->buffer.fail_count = 1;
    EXPECT_FALSE(trv_rpc_message_write_byte_array(m, abc, 3));
    EXPECT_FALSE(trv_rpc_message_write_ulong_array(m, nullptr, 3));
    EXPECT_FALSE(trv_rpc_message_write_version(m, &version_2_40));
}

TEST(MessageNew, BufferAllocationFailureReleasesTheRecord)
{
    // Creation makes two allocations, the record and then its buffer. Here the second one fails,
    // and the live count of 0 shows that the record was given back.
    TestAllocator::reset(2);
    EXPECT_EQ(trv_rpc_message_new(TestAllocator::allocate), nullptr);
    EXPECT_EQ(TestAllocator::calls, 2);
    EXPECT_EQ(TestAllocator::live, 0);

    // Now the record's own allocation fails, before there is any buffer.
    TestAllocator::reset(1);
    EXPECT_EQ(trv_rpc_message_new(TestAllocator::allocate), nullptr);
    EXPECT_EQ(TestAllocator::live, 0);

    TestAllocator::reset();
    TrvRpcMessage *m = trv_rpc_message_new(TestAllocator::allocate);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->call_id, 0);
    EXPECT_EQ(m->buffer.capacity, 64u);
    // The record and its 64-byte buffer; freeing the message must release both.
    EXPECT_EQ(TestAllocator::live, 2);
    trv_rpc_message_free(m);
    trv_rpc_message_free(nullptr);
    EXPECT_EQ(TestAllocator::live, 0);
}

/* Regular-expression form of an assertion text. */
std::string quoted(const std::string &text)
{
    std::string out;
    for (char c : text) {
        // EXPECT_DEATH takes a regular expression, in which the "||" and parentheses of an
        // assertion would be operators, not text. strchr also finds the terminating null, so the
        // text must not contain one.
        if (strchr("\\^$.|?*+()[]{}", c))
            out += '\\';
        out += c;
    }
    return out;
}

/* The library is built with NDEBUG (RelWithDebInfo); its consistency checks
 * must stop the process all the same. */
TEST(MessageDeathTest, FieldOutOfSignatureOrderAborts)
{
    TrvRpcMessage *m = trv_rpc_message_new(nib_buffer_std_realloc);
    ASSERT_TRUE(trv_rpc_message_prep(m, TRV_RPC_CALL_C_GetSlotInfo, TRV_RPC_RESPONSE)); // "ssuvv"
    // The statement runs in a child process, and the abort ends that child alone. The parent's
    // message is unchanged, so it can be prepared again and freed below.
    EXPECT_DEATH(trv_rpc_message_write_ulong(m, 1),
                 quoted("assertion failed: !msg->signature || trv_rpc_message_verify_part(msg, \"u\")"));
    ASSERT_TRUE(trv_rpc_message_prep(m, TRV_RPC_CALL_C_GetSlotList, TRV_RPC_RESPONSE)); // "au"
    // "au" and "ay" share their first character, so the check has to compare the whole code.
    EXPECT_DEATH(trv_rpc_message_write_byte_array(m, abc, 3),
                 quoted("trv_rpc_message_verify_part(msg, \"ay\")"));
    // The limit itself is already out of range: valid ids are strictly below TRV_RPC_CALL_MAX.
    EXPECT_DEATH(trv_rpc_message_prep(m, TRV_RPC_CALL_MAX, TRV_RPC_RESPONSE),
                 quoted("call_id < TRV_RPC_CALL_MAX"));
    trv_rpc_message_free(m);
}

} // namespace
