/* Argument marshalling: the readers' forms and refusals, and the writers'
 * output rules. */
#include "dispatch-support.h"
#include "mechparam.h"

using namespace unit;

namespace {

using Marshal = CallStateTest;

/* Every byte of a fresh per-request buffer reads 0xFF. */
bool all_ff(const void *p, size_t n)
{
    const unsigned char *b = static_cast<const unsigned char *>(p);
    // A length of 0 passes without looking at p, so callers check the pointer and the length
    // themselves.
    for (size_t i = 0; i < n; ++i)
        if (b[i] != 0xFF)
            return false;
    return true;
}

// The wire form is a validity byte, a big-endian 32-bit length and the bytes. Validity 00 ends the
// field after 1 byte and length ffffffff after 5; both give a null pointer and length 0. A length
// of 0 gives a non-null pointer instead, so an empty array and an absent one stay distinct.
TEST_F(Marshal, ByteArrayForms)
{
    struct Case {
        const char *bytes;
        CK_RV rv;
        bool data;      // a non-null pointer into the request
        CK_ULONG n;
        // Fixed for failures too: a length of 5 with two bytes behind it leaves the offset at 1,
        // so the validity byte is consumed and the length is not.
        uint32_t after; // read offset after the field, from its start
    } cases[] = {
        {"00", CKR_OK, false, 0, 1},
        {"01 ff ff ff ff", CKR_OK, false, 0, 5},
        {"01 00 00 00 00", CKR_OK, true, 0, 5},
        {"01 00 00 00 03 61 62 63", CKR_OK, true, 3, 8},
        {"", CKR_DEVICE_ERROR, false, 0, 0},
        {"01 00 00 00 05 61 62", CKR_DEVICE_ERROR, false, 0, 1},
        {"01 7f ff ff ff", CKR_DEVICE_ERROR, false, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        at(TRV_RPC_CALL_C_Initialize, "ay", hex(c.bytes));
        uint32_t start = cs.req->read_offset;
        // Both outputs start with values that no case expects, so a null pointer or a length of 0
        // has to be written by the reader itself.
        CK_BYTE_PTR data = reinterpret_cast<CK_BYTE_PTR>(&cs);
        CK_ULONG n = 99;
        EXPECT_EQ(proto_read_byte_array(&cs, &data, &n), c.rv);
        EXPECT_EQ(cs.req->read_offset - start, c.after);
        if (c.rv != CKR_OK)
            continue;
        EXPECT_EQ(data != nullptr, c.data);
        if (c.data) {
            EXPECT_TRUE(points_into_request(data)) << "not copied";
        }
        EXPECT_EQ(n, c.n);
        // The signature given to at() names just this one field, so a successful read must leave
        // nothing of it.
        EXPECT_TRUE(trv_rpc_message_is_verified(cs.req));
    }
}

// The request carries just a 32-bit count and the reader provides the memory. For "fy" the count
// is in bytes, for "fu" in CK_ULONG items, so the product is what has to be checked: 0x10000000
// items of 8 bytes are 2^31 bytes, and 0x20000001 items are 0x100000008 bytes, which 32-bit
// arithmetic would cut to 8. Both must be refused, not answered with a small buffer.
TEST_F(Marshal, OutputBuffersOfTheAnnouncedSize)
{
    struct Case {
        const char *code;
        int call;
        uint32_t size;
        CK_RV rv;
    } cases[] = {
        {"fy", TRV_RPC_CALL_C_GenerateRandom, 0, CKR_OK},
        {"fy", TRV_RPC_CALL_C_GenerateRandom, 16, CKR_OK},
        {"fy", TRV_RPC_CALL_C_GenerateRandom, 0x80000000, CKR_DEVICE_MEMORY},
        {"fy", TRV_RPC_CALL_C_GenerateRandom, 0xffffffff, CKR_DEVICE_MEMORY},
        {"fu", TRV_RPC_CALL_C_FindObjects, 0, CKR_OK},
        {"fu", TRV_RPC_CALL_C_FindObjects, 3, CKR_OK},
        {"fu", TRV_RPC_CALL_C_FindObjects, 0x10000000, CKR_DEVICE_MEMORY}, // 2^31 bytes
        {"fu", TRV_RPC_CALL_C_FindObjects, 0x20000001, CKR_DEVICE_MEMORY}, // 8 after a 32-bit wrap
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.code) + " " + std::to_string(c.size));
        at(c.call, c.code, u32(c.size));
        CK_ULONG n = 99;
        void *buffer = &n;
        CK_RV rv;
        // The two readers take different pointer types, so each gets its own local and the result
        // is checked through a void pointer.
        if (c.code == std::string("fy")) {
            CK_BYTE_PTR b = nullptr;
            rv = proto_read_byte_buffer(&cs, &b, &n);
            buffer = b;
        } else {
            CK_ULONG_PTR b = nullptr;
            rv = proto_read_ulong_buffer(&cs, &b, &n);
            buffer = b;
        }
        EXPECT_EQ(rv, c.rv);
        if (rv != CKR_OK)
            continue;
        EXPECT_EQ(n, c.size);
        if (c.size == 0) {
            EXPECT_EQ(buffer, nullptr) << "a length query";
        } else {
            ASSERT_NE(buffer, nullptr);
            // The fill has to cover the whole buffer: 16 bytes for "fy" 16, and 3 * 8 = 24 bytes
            // for "fu" 3.
            EXPECT_TRUE(all_ff(buffer, c.size * (c.code == std::string("fy") ? 1 : sizeof(CK_ULONG))));
        }
    }
    // Three bytes cannot hold the 32-bit count, so this is a malformed request and not a lack of
    // memory.
    at(TRV_RPC_CALL_C_GenerateRandom, "fy", hex("00 00 01"));
    CK_BYTE_PTR b;
    CK_ULONG n;
    EXPECT_EQ(proto_read_byte_buffer(&cs, &b, &n), CKR_DEVICE_ERROR);
}

// An "fA" template sends a count and then a type and a buffer length for each entry, but no
// values. The reader turns length 16 into 16 bytes of fresh memory and length 0 into a null
// pointer. The wrap template announces 64 bytes and still gets null, since its value would be an
// array of CK_ATTRIBUTE with pointers of its own.
TEST_F(Marshal, AttributeBufferTemplate)
{
    at(TRV_RPC_CALL_C_GetAttributeValue, "fA",
       concat({u32(4), u32(CKA_VALUE), u32(16), u32(CKA_LABEL), u32(0), u32(CKA_WRAP_TEMPLATE), u32(64),
               u32(CKA_DERIVE_TEMPLATE), u32(0)}));
    CK_ATTRIBUTE_PTR attrs = nullptr;
    CK_ULONG n = 0;
    ASSERT_EQ(proto_read_attribute_buffer(&cs, &attrs, &n), CKR_OK);
    ASSERT_EQ(n, 4u);
    EXPECT_EQ(attrs[0].type, (CK_ATTRIBUTE_TYPE)CKA_VALUE);
    ASSERT_NE(attrs[0].pValue, nullptr);
    EXPECT_EQ(attrs[0].ulValueLen, 16u);
    EXPECT_TRUE(all_ff(attrs[0].pValue, 16));
    EXPECT_EQ(attrs[1].pValue, nullptr) << "length 0: the value's length only";
    EXPECT_EQ(attrs[1].ulValueLen, 0u);
    EXPECT_EQ(attrs[2].type, (CK_ATTRIBUTE_TYPE)CKA_WRAP_TEMPLATE);
    EXPECT_EQ(attrs[2].pValue, nullptr) << "a nested template is only measured";
    EXPECT_EQ(attrs[3].pValue, nullptr);
    EXPECT_TRUE(trv_rpc_message_is_verified(cs.req));
}

/* Templates of "fA" and "aA" that are empty, short or too large. */
TEST_F(Marshal, TemplateCountsAndShortTemplates)
{
    // CKR_DEVICE_ERROR stands for missing bytes, CKR_DEVICE_MEMORY for a count whose array is too
    // large. With 24-byte entries 0x05555556 gives 2^31 + 16 bytes, and 0xaaaaaaab gives 16 * 2^32
    // + 8, which 32-bit arithmetic would cut to 8. 0xffffffff is not a count but the mark of an
    // absent template, which is why the counts end at 0xfffffffe.
    struct Case {
        const char *code;
        Bytes fields;
        CK_RV rv;
    } cases[] = {
        {"fA", u32(0), CKR_OK},
        {"aA", u32(0), CKR_OK},
        {"fA", concat({u32(2), u32(CKA_VALUE), u32(4)}), CKR_DEVICE_ERROR},
        {"aA", concat({u32(1), u32(CKA_VALUE)}), CKR_DEVICE_ERROR},
        {"aA", concat({u32(1), u32(CKA_VALUE), hex("01"), u32(3)}), CKR_DEVICE_ERROR},
        {"aA", hex("00 00"), CKR_DEVICE_ERROR},
        {"fA", u32(0x05555556), CKR_DEVICE_MEMORY}, // just past 2^31 bytes
        {"aA", u32(0x05555556), CKR_DEVICE_MEMORY},
        {"fA", u32(0xaaaaaaab), CKR_DEVICE_MEMORY}, // 8 bytes after a 32-bit wrap
        {"aA", u32(0xaaaaaaab), CKR_DEVICE_MEMORY},
        {"aA", u32(0xfffffffe), CKR_DEVICE_MEMORY}, // the largest count there is
        // the absent form: a null template
        {"fA", u32(0xffffffff), CKR_OK},
        {"aA", u32(0xffffffff), CKR_OK},
        // allocatable (almost 2 GiB) but far more entries than the request holds
        {"fA", u32(0x05000000), CKR_DEVICE_ERROR},
        {"aA", u32(0x05000000), CKR_DEVICE_ERROR},
    };
    static_assert(sizeof(CK_ATTRIBUTE) == 24, "the counts above are sized for a 24-byte CK_ATTRIBUTE");
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.code) + ": " + to_hex(c.fields));
        bool fill = c.code == std::string("fA");
        at(fill ? TRV_RPC_CALL_C_GetAttributeValue : TRV_RPC_CALL_C_CreateObject, c.code, c.fields);
        CK_ATTRIBUTE_PTR attrs = nullptr;
        CK_ULONG n = 99;
        CK_RV rv = fill ? proto_read_attribute_buffer(&cs, &attrs, &n) : proto_read_attribute_array(&cs, &attrs, &n);
        EXPECT_EQ(rv, c.rv);
        // 0x05000000 entries come to 2013265920 bytes, below 2^31, so a limit on the size alone
        // lets them through. The count has to be compared with the bytes left in the request
        // before anything is allocated; otherwise a request of a few bytes would reserve almost 2
        // GiB.
        if (c.rv == CKR_DEVICE_ERROR && to_hex(c.fields) == to_hex(u32(0x05000000))) {
            EXPECT_EQ(cs.allocated, nullptr) << "nothing is allocated for entries the request cannot hold";
        }
        if (c.rv == CKR_OK) {
            // Count 0 and count 0xffffffff both give n = 0 and differ only in the pointer, so a
            // caller that needs to tell them apart must look at the pointer.
            bool absent = to_hex(c.fields) == to_hex(u32(0xffffffff));
            EXPECT_EQ(attrs == nullptr, absent) << "an empty template is still an array, an absent one none";
            EXPECT_EQ(n, 0u);
        }
    }
}

// An "aA" entry is a type, a validity byte and, if that byte is not 00, a declared length followed
// by a byte array with its own length prefix. CKA_VALUE with "abc" thus takes 4 + 1 + 4 + 4 + 3 =
// 16 bytes, the entry without a value 5. Since the sizes differ, misreading one entry would shift
// those after it.
TEST_F(Marshal, AttributeArrayValues)
{
    static_assert(sizeof(CK_ULONG) == 8, "no narrowing on this host");
    // The number 3 as a little-endian 8-byte CK_ULONG. Attribute values are passed on as raw
    // bytes, so it keeps the byte order of the host and is not converted from the big-endian order
    // of the protocol's own integers.
    Bytes value8 = hex("03 00 00 00 00 00 00 00");
    at(TRV_RPC_CALL_C_CreateObject, "aA",
       concat({u32(5),
               concat({u32(CKA_VALUE), hex("01"), u32(3), array(text("abc"))}),
               concat({u32(CKA_SENSITIVE), hex("00")}), // no value: 5 bytes
               concat({u32(CKA_CLASS), hex("01"), u32(8), array(value8)}),
               concat({u32(CKA_KEY_TYPE), hex("01"), u32(8), u32(0xffffffff)}), // declared 8, absent array
               concat({u32(CKA_ID), hex("02"), u32(0), array({})})}));
    CK_ATTRIBUTE_PTR a = nullptr;
    CK_ULONG n = 0;
    ASSERT_EQ(proto_read_attribute_array(&cs, &a, &n), CKR_OK);
    ASSERT_EQ(n, 5u);

    EXPECT_EQ(a[0].type, (CK_ATTRIBUTE_TYPE)CKA_VALUE);
    EXPECT_EQ(a[0].ulValueLen, 3u);
    EXPECT_TRUE(points_into_request(a[0].pValue));
    EXPECT_EQ(memcmp(a[0].pValue, "abc", 3), 0);

    EXPECT_EQ(a[1].pValue, nullptr);
    // PKCS #11 uses (CK_ULONG)-1 for a value that is not available. That keeps validity 00 apart
    // from an empty value, which has length 0 and a non-null pointer.
    EXPECT_EQ(a[1].ulValueLen, (CK_ULONG)-1);

    EXPECT_EQ(a[2].ulValueLen, 8u);
    EXPECT_EQ(to_hex(static_cast<unsigned char *>(a[2].pValue), 8), to_hex(value8));

    EXPECT_EQ(a[3].pValue, nullptr);
    // The declared length survives although no bytes came. A null pointer with length 8 is an
    // accepted result, so code that uses the value must test the pointer and not just the length.
    EXPECT_EQ(a[3].ulValueLen, 8u);

    EXPECT_NE(a[4].pValue, nullptr) << "any non-zero validity byte means present";
    EXPECT_EQ(a[4].ulValueLen, 0u);
    EXPECT_TRUE(trv_rpc_message_is_verified(cs.req));
}

// A valid CKA_TOKEN entry comes first, so one bad entry must refuse the whole template even after
// a good one. Nested templates are refused by their type: the derive template fails although its
// array is absent and there are no bytes to interpret. Of these cases, just the mismatch of 4
// declared and 5 sent bytes is expected to log a line.
TEST_F(Marshal, AttributeArrayRefusals)
{
    struct Case {
        const char *name;
        Bytes attr;
        CK_RV rv;
        const char *output;
    } cases[] = {
        {"length and data differ", concat({u32(CKA_VALUE), hex("01"), u32(4), array(text("abcde"))}),
         CKR_DEVICE_ERROR, "WARNING: attribute length and data do not match\n"},
        {"wrap template", concat({u32(CKA_WRAP_TEMPLATE), hex("01"), u32(24), array(Bytes(24, 0x11))}),
         CKR_ATTRIBUTE_VALUE_INVALID, ""},
        {"unwrap template", concat({u32(CKA_UNWRAP_TEMPLATE), hex("01"), u32(24), array(Bytes(24, 0x11))}),
         CKR_ATTRIBUTE_VALUE_INVALID, ""},
        {"derive template, absent array", concat({u32(CKA_DERIVE_TEMPLATE), hex("01"), u32(24), u32(0xffffffff)}),
         CKR_ATTRIBUTE_VALUE_INVALID, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        at(TRV_RPC_CALL_C_CreateObject, "aA", concat({u32(2), u32(CKA_TOKEN), hex("00"), c.attr}));
        CK_ATTRIBUTE_PTR a = nullptr;
        CK_ULONG n = 0;
        CK_RV rv = CKR_OK;
        // The read runs as a callback and capture_stdout returns the text, so the result code
        // comes out through rv. An empty expected output demands that the refusal is silent.
        EXPECT_EQ(capture_stdout([&] { rv = proto_read_attribute_array(&cs, &a, &n); }), c.output);
        EXPECT_EQ(rv, c.rv);
    }
}

// The string needs a terminating zero, and in place that byte would fall on whatever follows the
// string in the request, so the reader has to copy. An absent string and an empty one both come
// out as a non-null empty string; unlike with a byte array, the caller cannot tell them apart.
TEST_F(Marshal, NullStringIsACopy)
{
    struct Case {
        Bytes bytes;
        const char *text;
        CK_RV rv;
    } cases[] = {
        {u32(0xffffffff), "", CKR_OK},
        {array({}), "", CKR_OK},
        {array(text("token")), "token", CKR_OK},
        {hex("00 00 00 05 61"), nullptr, CKR_DEVICE_ERROR},
        {{}, nullptr, CKR_DEVICE_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(to_hex(c.bytes));
        at(TRV_RPC_CALL_C_InitToken, "z", c.bytes);
        CK_UTF8CHAR_PTR s = nullptr;
        ASSERT_EQ(proto_read_null_string(&cs, &s), c.rv);
        if (c.rv != CKR_OK)
            continue;
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(reinterpret_cast<const char *>(s), c.text);
        // The text is null in the failing cases, which the continue above keeps away from this
        // dereference. For an empty string the test leaves open where it lives.
        if (*c.text) {
            EXPECT_FALSE(points_into_request(s)) << "the string is copied and terminated";
        }
    }
}

// The "M" code is a 32-bit mechanism type followed by one byte array. For types that are not
// flattened the array is the parameter as it stands, so 16 bytes stay 16 bytes. CKM_AES_GCM is a
// flattened type, yet an absent parameter is accepted for it and stays null, while an empty array
// for the same type is refused in the malformed cases below.
TEST_F(Marshal, MechanismWithRawOrNoParameter)
{
    struct Case {
        Bytes bytes;
        CK_MECHANISM_TYPE type;
        CK_ULONG len;
        bool param;
        CK_RV rv;
    } cases[] = {
        {hex("00 00 00 01 ff ff ff ff"), CKM_RSA_PKCS, 0, false, CKR_OK},
        {concat({u32(CKM_AES_CBC_PAD), array(Bytes(16, 7))}), CKM_AES_CBC_PAD, 16, true, CKR_OK},
        {concat({u32(CKM_SHA256), array({})}), CKM_SHA256, 0, true, CKR_OK},
        {concat({u32(CKM_AES_GCM), u32(0xffffffff)}), CKM_AES_GCM, 0, false, CKR_OK}, // absent stays absent
        {hex("00 00 10"), 0, 0, false, CKR_DEVICE_ERROR},
        {concat({u32(CKM_AES_CBC), hex("00 00 00 10 01")}), 0, 0, false, CKR_DEVICE_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(to_hex(c.bytes));
        // C_DigestInit merely carries the field here; the mechanism need not be a digest.
        at(TRV_RPC_CALL_C_DigestInit, "M", c.bytes);
        CK_MECHANISM m = {0, nullptr, 0};
        ASSERT_EQ(proto_read_mechanism(&cs, &m), c.rv);
        if (c.rv != CKR_OK)
            continue;
        EXPECT_EQ(m.mechanism, c.type);
        EXPECT_EQ(m.ulParameterLen, c.len);
        EXPECT_EQ(m.pParameter != nullptr, c.param);
        if (c.param) {
            EXPECT_TRUE(points_into_request(m.pParameter)) << "raw bytes are passed in place";
        }
    }
}

// The flattened parameter is 4 + 12 + 8 + 4 + 8 = 36 bytes, but ulParameterLen must be the size of
// the rebuilt CK_GCM_PARAMS. The structure gets memory of its own while pIv points at the IV bytes
// in the request, so the mechanism is usable only as long as the request buffer is kept unchanged.
TEST_F(Marshal, FlattenedMechanismIsRebuiltWithPointersIntoTheRequest)
{
    Bytes iv = hex("a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab");
    at(TRV_RPC_CALL_C_DigestInit, "M",
       concat({u32(CKM_AES_GCM), array(concat({array(iv), u64(96), u32(0xffffffff), u64(128)}))}));
    CK_MECHANISM m = {0, nullptr, 0};
    ASSERT_EQ(proto_read_mechanism(&cs, &m), CKR_OK);
    ASSERT_EQ(m.ulParameterLen, sizeof(CK_GCM_PARAMS));
    const CK_GCM_PARAMS *gcm = static_cast<const CK_GCM_PARAMS *>(m.pParameter);
    EXPECT_FALSE(points_into_request(gcm)) << "the structure lives in per-request memory";
    EXPECT_TRUE(points_into_request(gcm->pIv));
    EXPECT_EQ(to_hex(gcm->pIv, gcm->ulIvLen), to_hex(iv));
    EXPECT_EQ(gcm->ulIvBits, 96u);
    EXPECT_EQ(gcm->pAAD, nullptr);
    EXPECT_EQ(gcm->ulAADLen, 0u);
    EXPECT_EQ(gcm->ulTagBits, 128u);
}

// The outer array is well formed and the fault lies inside the parameter, hence
// CKR_MECHANISM_PARAM_INVALID and not CKR_DEVICE_ERROR. The good form is 36 bytes; 35 and 37 are
// both refused, so the fields must use up the parameter exactly. The raw structure is what arrives
// without flattening, with addresses that mean nothing in another process.
TEST_F(Marshal, MalformedFlattenedParameterIsRefused)
{
    CK_BYTE iv[12] = {};
    CK_GCM_PARAMS raw = {iv, sizeof(iv), 96, nullptr, 0, 128};
    const unsigned char *rp = reinterpret_cast<const unsigned char *>(&raw);
    Bytes good = concat({array(Bytes(12, 1)), u64(96), array({}), u64(128)});
    struct Case {
        const char *name;
        CK_MECHANISM_TYPE type;
        Bytes param;
    } cases[] = {
        {"raw structure with pointers", CKM_AES_GCM, Bytes(rp, rp + sizeof(raw))},
        {"short", CKM_AES_GCM, Bytes(good.begin(), good.end() - 1)},
        {"trailing byte", CKM_AES_GCM, concat({good, hex("00")})},
        {"bad array prefix", CKM_AES_GCM, concat({u32(0x7fffffff), Bytes(32, 0)})},
        {"empty", CKM_AES_GCM, {}},
        {"oaep cut in its label", CKM_RSA_PKCS_OAEP,
         concat({u64(CKM_SHA256), u64(CKG_MGF1_SHA256), u64(CKZ_DATA_SPECIFIED), u32(4), hex("01 02")})},
        {"eddsa without its flag", CKM_EDDSA, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        at(TRV_RPC_CALL_C_DigestInit, "M", concat({u32((uint32_t)c.type), array(c.param)}));
        CK_MECHANISM m = {0, nullptr, 0};
        EXPECT_EQ(proto_read_mechanism(&cs, &m), CKR_MECHANISM_PARAM_INVALID);
    }
}

/* ------------------------------------------------------------- writers */

struct ArrayWrite {
    const char *name;
    bool ulongs;
    // False hands the writer a null pointer, as when the caller asked for the length alone.
    bool data;
    CK_ULONG n;
    // What the module returned for the call. The writer maps it to rv, so CKR_BUFFER_TOO_SMALL
    // here goes with CKR_OK there.
    CK_RV module;
    CK_RV rv;
    const char *bytes;
};

// With a buffer and CKR_OK the writer sends 01, the count and the data. A null buffer or
// CKR_BUFFER_TOO_SMALL sends 00 and the count and is a success, so the client learns the size it
// needs: 300 goes out as 00 00 00 01 2c. The other codes tried here come back unchanged, with no
// field written.
TEST_F(Marshal, ArrayWritersFollowTheOutputRule)
{
    // Three bytes and two numbers are all that lies behind these pointers, although the cases with
    // too small a buffer pass counts of 300 and 9: the writer must not touch the data then.
    CK_BYTE abc[] = {'a', 'b', 'c'};
    CK_ULONG ids[] = {7, 8};
    const ArrayWrite cases[] = {
        {"bytes", false, true, 3, CKR_OK, CKR_OK, "01 00 00 00 03 61 62 63"},
        {"length query", false, false, 256, CKR_OK, CKR_OK, "00 00 00 01 00"},
        {"too small", false, true, 300, CKR_BUFFER_TOO_SMALL, CKR_OK, "00 00 00 01 2c"},
        {"other code", false, true, 3, CKR_SLOT_ID_INVALID, CKR_SLOT_ID_INVALID, ""},
        {"ulongs", true, true, 2, CKR_OK, CKR_OK, "01 00 00 00 02 00 00 00 00 00 00 00 07 00 00 00 00 00 00 00 08"},
        {"count query", true, false, 3, CKR_OK, CKR_OK, "00 00 00 00 03"},
        {"too few", true, true, 9, CKR_BUFFER_TOO_SMALL, CKR_OK, "00 00 00 00 09"},
        {"ulongs, other code", true, true, 2, CKR_SESSION_HANDLE_INVALID, CKR_SESSION_HANDLE_INVALID, ""},
    };
    for (const ArrayWrite &c : cases) {
        SCOPED_TRACE(c.name);
        respond(c.ulongs ? TRV_RPC_CALL_C_GetSlotList : TRV_RPC_CALL_C_Encrypt);
        CK_RV rv = c.ulongs ? proto_write_ulong_array(&cs, c.data ? ids : nullptr, c.n, c.module)
                            : proto_write_byte_array(&cs, c.data ? abc : nullptr, c.n, c.module);
        EXPECT_EQ(rv, c.rv);
        EXPECT_EQ(response_fields(), canon(c.bytes));
        // A refused write leaves the response signature unfinished, so the message must not
        // verify.
        EXPECT_EQ(trv_rpc_message_is_verified(cs.resp), c.rv == CKR_OK);
    }
}

// With this allocator the response buffer cannot grow, and a write succeeds only within the space
// it already has. The 100 bytes and the 20 * 8 = 160 bytes have to exceed that space; a smaller
// array could fit and return CKR_OK.
TEST_F(Marshal, ArrayWriteWithoutMemoryIsDeviceMemory)
{
    cs.resp->buffer.allocator = no_more_memory;
    Bytes big(100, 1);
    respond(TRV_RPC_CALL_C_Encrypt);
    EXPECT_EQ(proto_write_byte_array(&cs, big.data(), big.size(), CKR_OK), CKR_DEVICE_MEMORY);
    CK_ULONG many[20] = {};
    respond(TRV_RPC_CALL_C_GetSlotList);
    EXPECT_EQ(proto_write_ulong_array(&cs, many, 20, CKR_OK), CKR_DEVICE_MEMORY);
}

// C_GetAttributeValue fills in the template even when it returns one of the three error codes
// paired with CKR_OK below. The writer therefore sends the template, appends the module's code as
// an 8-byte number and itself succeeds: CKR_BUFFER_TOO_SMALL arrives as 01 50 at the end. With
// CKR_OBJECT_HANDLE_INVALID no field is written and the code is returned instead.
TEST_F(Marshal, AttributeWriterSendsTheTemplateWithFourCodes)
{
    CK_BYTE v[] = {9, 9};
    // The length (CK_ULONG)-1 goes out as validity 00 with neither length nor data, so the second
    // entry is just 5 bytes.
    CK_ATTRIBUTE attrs[] = {{CKA_VALUE, v, 2}, {CKA_PRIVATE_EXPONENT, nullptr, (CK_ULONG)-1}};
    const char *tmpl = "00 00 00 02 | 00 00 00 11 01 00 00 00 02 00 00 00 02 09 09 | 00 00 01 23 00";
    struct Case {
        CK_RV module;
        CK_RV rv;
        std::string bytes;
    } cases[] = {
        {CKR_OK, CKR_OK, canon(tmpl) + " " + canon("00 00 00 00 00 00 00 00")},
        {CKR_ATTRIBUTE_SENSITIVE, CKR_OK, canon(tmpl) + " " + canon("00 00 00 00 00 00 00 11")},
        {CKR_ATTRIBUTE_TYPE_INVALID, CKR_OK, canon(tmpl) + " " + canon("00 00 00 00 00 00 00 12")},
        {CKR_BUFFER_TOO_SMALL, CKR_OK, canon(tmpl) + " " + canon("00 00 00 00 00 00 01 50")},
        {CKR_OBJECT_HANDLE_INVALID, CKR_OBJECT_HANDLE_INVALID, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.module);
        respond(TRV_RPC_CALL_C_GetAttributeValue);
        EXPECT_EQ(proto_write_attribute_array(&cs, attrs, 2, c.module), c.rv);
        EXPECT_EQ(response_fields(), c.bytes);
        EXPECT_EQ(trv_rpc_message_is_verified(cs.resp), c.rv == CKR_OK);
    }
}

/* A space-padded field of its record's width. */
void pad(CK_UTF8CHAR *field, size_t width, const char *text)
{
    // No terminator is written, because PKCS #11 text fields are padded with blanks to their full
    // width. The caller has to keep text within width.
    memset(field, ' ', width);
    memcpy(field, text, strlen(text));
}

// A version goes out as two bytes, so 2.40 is 02 28. A text field is a byte array of its full
// width, 32 or 0x20, blanks included: "Maker" is followed by 27 blanks and "Lib" by 29. Flags take
// 8 bytes.
TEST_F(Marshal, InfoRecordFieldByField)
{
    CK_INFO info;
    info.cryptokiVersion = {2, 40};
    pad(info.manufacturerID, 32, "Maker");
    info.flags = 0x0102;
    pad(info.libraryDescription, 32, "Lib");
    info.libraryVersion = {1, 7};
    respond(TRV_RPC_CALL_C_GetInfo);
    ASSERT_EQ(proto_write_info(&cs, &info), CKR_OK);
    std::string blanks27 = to_hex(Bytes(27, ' ')), blanks29 = to_hex(Bytes(29, ' '));
    EXPECT_EQ(response_fields(), canon("02 28 | 00 00 00 20 4d 61 6b 65 72") + " " + blanks27 + " " +
                                     canon("00 00 00 00 00 00 01 02 | 00 00 00 20 4c 69 62") + " " + blanks29 + " " +
                                     canon("01 07"));
    EXPECT_TRUE(trv_rpc_message_is_verified(cs.resp));
}

// The numbers in these records take 8 bytes each, however small: 1024 ends in 04 00, 4096 in 10
// 00, and CKF_SIGN | CKF_VERIFY is 0x800 + 0x2000 = 0x2800. No count or length stands in front of
// a record, so the order of the fields is all the client has to go by.
TEST_F(Marshal, SmallRecordsFieldByField)
{
    CK_MECHANISM_INFO mech = {1024, 4096, CKF_SIGN | CKF_VERIFY};
    respond(TRV_RPC_CALL_C_GetMechanismInfo);
    ASSERT_EQ(proto_write_mechanism_info(&cs, &mech), CKR_OK);
    EXPECT_EQ(response_fields(), canon("00 00 00 00 00 00 04 00 | 00 00 00 00 00 00 10 00 | 00 00 00 00 00 00 28 00"));

    CK_SESSION_INFO session = {3, CKS_RW_USER_FUNCTIONS, CKF_RW_SESSION | CKF_SERIAL_SESSION, 0};
    respond(TRV_RPC_CALL_C_GetSessionInfo);
    ASSERT_EQ(proto_write_session_info(&cs, &session), CKR_OK);
    EXPECT_EQ(response_fields(), canon("00 00 00 00 00 00 00 03 | 00 00 00 00 00 00 00 03 | 00 00 00 00 00 00 00 06 |"
                                       "00 00 00 00 00 00 00 00"));
    EXPECT_TRUE(trv_rpc_message_is_verified(cs.resp));
}

TEST_F(Marshal, TokenInfoStopsAtTheFirstFailedWrite)
{
    CK_TOKEN_INFO token;
    // Blanks make valid text. The numbers get meaningless values, which does not matter because
    // the write ends before it reaches them.
    memset(&token, ' ', sizeof(token));
    cs.resp->buffer.allocator = no_more_memory;
    respond(TRV_RPC_CALL_C_GetTokenInfo);
    uint32_t header = cs.resp->buffer.length;
    EXPECT_EQ(proto_write_token_info(&cs, &token), CKR_DEVICE_MEMORY);
    // Each 32-character text needs 4 + 32 = 36 bytes with its length prefix. The failed second
    // text must add nothing, not even its prefix.
    EXPECT_EQ(cs.resp->buffer.length, header + 36) << "the label fits, the manufacturer does not";
    // The record begins with four texts: label, manufacturer, model and serial number. The failed
    // manufacturer write has already moved the cursor past its own "s", so two are left in front
    // of the numbers; a writer that went on would leave fewer.
    EXPECT_STREQ(cs.resp->sig_cursor, "ssuuuuuuuuuuuvvs") << "nothing tried after the failed field";
}

} // namespace
