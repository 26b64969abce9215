/*
 * The wire client's encodings against known byte vectors, so that a test
 * failing against the daemon is never a fault of the client's own bytes.
 */
#include "trv-wire.h"

#include <gtest/gtest.h>

#include "trv-rpc.h"

using namespace trv_wire;

namespace {

std::string hex(const char *text)
{
    // Lets the vectors below be written with spaces between fields and still compare equal to
    // to_hex output.
    return to_hex(from_hex(text));
}

TEST(WireRequest, FieldCodesHaveTheirBytes)
{
    struct Case {
        const char *what;
        Request request;
        const char *bytes;
    };
    // Each vector is the call id, the signature's length, the signature and the fields: 75 is "u".
    // Most cases pass an empty signature, so what follows the first eight bytes is the fields
    // alone.
    const Case cases[] = {
        {"C_GetSlotInfo for slot 1", Request(TRV_RPC_CALL_C_GetSlotInfo).u(1),
         "00000005 00000001 75 0000000000000001"},
        {"C_Finalize, empty signature", Request(TRV_RPC_CALL_C_Finalize), "00000002 00000000"},
        {"no signature at all", Request::without_signature(2), "00000002"},
        {"absent signature", Request::with_absent_signature(2), "00000002 ffffffff"},
        {"ay absent, absent array, empty", Request(9, "").ay_absent().ay_absent_array().ay({}),
         "00000009 00000000 00 01ffffffff 0100000000"},
        {"M 0x1 without parameter", Request(40, "").M(1), "00000028 00000000 00000001 ffffffff"},
        {"M with parameter", Request(40, "").M(0x1082, from_hex("0102")),
         "00000028 00000000 00001082 00000002 0102"},
        {"aA CKA_CLASS 8 bytes", Request(23, "").aA({Attribute::value(0, from_hex("0300000000000000"))}),
         "00000017 00000000 00000001 00000000 01 00000008 00000008 0300000000000000"},
        {"aA and fA absent, then empty", Request(23, "").aA_absent().fA_absent().aA({}).fA({}),
         "00000017 00000000 ffffffff ffffffff 00000000 00000000"},
        {"aA without value, no data", Request(23, "").aA({Attribute::without_value(3), Attribute::no_data(0x100, 8)}),
         "00000017 00000000 00000002 00000003 00 00000100 01 00000008 ffffffff"},
        {"fA count 0 and one entry", Request(27, "").fA({}).fA({{0x11, 32}}),
         "0000001b 00000000 00000000 00000001 00000011 00000020"},
        {"fy fu z", Request(9, "").fy(256).fu(3).z("ab").z_absent(),
         "00000009 00000000 00000100 00000003 00000002 6162 ffffffff"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(to_hex(c.request.message()), hex(c.bytes)) << c.what;
    // The frame's length prefix is 4 for the id, 4 for the signature's length, 1 for "u" and 8 for
    // the value: 17, or 0x11.
    EXPECT_EQ(to_hex(Request(5).u(1).frame()).substr(0, 8), "00000011");
    // Call id, signature length, "ay", the flag, the array length and 41 bytes of handshake text.
    EXPECT_EQ(handshake_request().message().size(), 4u + 4u + 2u + 1u + 4u + 41u);
}

TEST(WireResponse, ReadsEveryResponseCode)
{
    // The shortest valid error: call id 0 and an 8-byte code.
    auto error = Response::parse(from_hex("00000000 00000000 00000031"));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is_error());
    EXPECT_EQ(error->error_code(), 0x31u);
    EXPECT_TRUE(error->read_all_fields());

    // The signature names one "au" but two are encoded, which works because the field readers do
    // not consult it. The first is flag 0 with count 3, the second flag 1 with count 3 and its
    // values.
    auto r = Response::parse(from_hex("00000004 00000002 6175 0000000003"
                                      " 01 00000003 0000000000000007 0000000000000008 0000000000000009"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->call_id(), 4u);
    EXPECT_EQ(r->signature(), "au");
    UlongArrayOut counted = r->au();
    EXPECT_FALSE(counted.has_data);
    EXPECT_EQ(counted.count, 3u);
    UlongArrayOut listed = r->au();
    EXPECT_EQ(listed.values, (std::vector<uint64_t>{7, 8, 9}));
    EXPECT_TRUE(r->ok() && r->at_end());

    // The first field is flag 0 and length 0x100, so 256 with no data. The second is flag 1 and
    // the three bytes of "abc".
    auto bytes = Response::parse(from_hex("00000021 00000002 6179 0000000100 01 00000003 616263"));
    ASSERT_TRUE(bytes);
    ByteArrayOut length_only = bytes->ay();
    EXPECT_FALSE(length_only.has_data);
    EXPECT_EQ(length_only.length, 256u);
    EXPECT_EQ(bytes->ay().data, text_bytes("abc"));

    // 614175 is "aAu". The first entry has validity 0 and stops after that byte; the second has
    // length 2 but an absent array.
    auto attrs = Response::parse(from_hex("0000001b 00000003 614175 00000002"
                                          " 00000011 00"
                                          " 00000003 01 00000002 ffffffff"
                                          " 0000000000000011"));
    ASSERT_TRUE(attrs);
    auto list = attrs->aA();
    // An ASSERT, because the lines below index both entries and must not run on a shorter list.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_FALSE(list[0].valid);
    EXPECT_TRUE(list[1].valid);
    EXPECT_EQ(list[1].length, 2u);
    EXPECT_FALSE(list[1].data);
    // Comes out right only if aA() consumed exactly its own bytes, neither more nor fewer.
    EXPECT_EQ(attrs->u(), 0x11u);
    EXPECT_TRUE(attrs->at_end());
}

TEST(WireResponse, ShortFieldsFailWithoutReadingPastTheEnd)
{
    // The array claims 16 bytes and has 2. parse still succeeds, since it reads only the header;
    // the fault shows when the field is read.
    auto r = Response::parse(from_hex("00000021 00000002 6179 01 00000010 6162"));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->read_all_fields());
    EXPECT_FALSE(r->ok());
    // Three bytes are too few even for the call id.
    EXPECT_FALSE(Response::parse(from_hex("000000")));
    // The id 0 announces an error code, but only 2 of its 8 bytes are there.
    EXPECT_FALSE(Response::parse(from_hex("00000000 0000")));
}

TEST(WireBytes, HexRoundTripAndBadInput)
{
    // Covers three of the separators and upper-case input; the output is lower case without gaps.
    EXPECT_EQ(to_hex(from_hex("de AD|be:ef")), "deadbeef");
    // Three digits leave the last one without a partner.
    EXPECT_THROW(from_hex("abc"), std::invalid_argument);
    EXPECT_THROW(from_hex("zz"), std::invalid_argument);
    // Eight different bytes, so swapped halves or a wrong shift would show.
    EXPECT_EQ(to_hex(be64(0x0102030405060708ULL)), "0102030405060708");
}

} // namespace
