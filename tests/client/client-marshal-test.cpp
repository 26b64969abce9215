/*
 * The client's marshalling (client/client-marshal.cpp) on its own: the
 * bytes each request writer puts into a message, what it refuses, and what
 * each response reader makes of an answer, with the PKCS #11 buffer
 * conventions and the application's buffers never written past.
 */
#include "client-marshal.h"
#include "trv-wire.h"

#include <gtest/gtest.h>

#include <cctype>

#include <functional>
#include <memory>
#include <string.h>
#include <string>
#include <vector>

using namespace trv_client;
using trv_wire::Bytes;

namespace {

// Decodes and encodes again, so that the blanks and bars separating fields in the expected strings
// fall away: "01 00000003 616263" compares equal to the same eight bytes printed by to_hex.
std::string hex(const char *spaced)
{
    return trv_wire::to_hex(trv_wire::from_hex(spaced));
}

struct MessageFree {
    void operator()(TrvRpcMessage *m) const { trv_rpc_message_free(m); }
};
using Message = std::unique_ptr<TrvRpcMessage, MessageFree>;

/* A request of `call_id` whose signature cursor stands at its first code
 * `code`, as if the codes before had been written. */
Message request_at(int call_id, const char *code)
{
    Message m(trv_rpc_message_new(nib_buffer_std_realloc));
    EXPECT_TRUE(trv_rpc_message_prep(m.get(), call_id, TRV_RPC_REQUEST));
    // This finds the code's letters wherever they first stand: "u" would also match inside "fu". A
    // case must therefore name a call where the first match is the wanted code. Nothing is written
    // for the codes skipped, so the buffer holds just the header and the field under test.
    const char *at = strstr(m->signature, code);
    EXPECT_NE(at, nullptr) << code;
    m->sig_cursor = at;
    return m;
}

/* The fields written after the header. */
std::string fields_of(const TrvRpcMessage *m)
{
    uint32_t header = trv_rpc_message_header_size(m->call_id, TRV_RPC_REQUEST);
    return trv_wire::to_hex(m->buffer.data + header, m->buffer.length - header);
}

/* A received response of `call_id` holding `fields`, parsed and ready to be
 * read from its first field. */
Message response(int call_id, const Bytes &fields)
{
    // The fields go in as raw bytes behind a prepared header, so a test can also present malformed
    // answers. Parsing comes last, when the buffer is complete.
    Message m(trv_rpc_message_new(nib_buffer_std_realloc));
    EXPECT_TRUE(trv_rpc_message_prep(m.get(), call_id, TRV_RPC_RESPONSE));
    EXPECT_TRUE(nib_buffer_append(&m->buffer, fields.data(), (uint32_t)fields.size()));
    EXPECT_TRUE(trv_rpc_message_parse(m.get(), TRV_RPC_RESPONSE));
    return m;
}

Message response(int call_id, const char *fields)
{
    return response(call_id, trv_wire::from_hex(fields));
}

/* ------------------------------------------------------------- writers */

struct WriterCase {
    const char *name;
    int call_id;
    const char *code;
    std::function<CK_RV(TrvRpcMessage *)> write;
    CK_RV rv;
    const char *fields; /* what is written, hex */
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of WriterCase.
// Without it a case would be printed as the raw bytes of the structure.
void PrintTo(const WriterCase &c, std::ostream *os)
{
    *os << c.name;
}

CK_BYTE abc[] = {'a', 'b', 'c'};
CK_BYTE sixteen[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
CK_BYTE iv[12] = {0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xcb};
CK_GCM_PARAMS gcm = {iv, sizeof(iv), 96, nullptr, 0, 128};
CK_BBOOL yes = CK_TRUE;
CK_OBJECT_CLASS secret_class = CKO_SECRET_KEY;
CK_ATTRIBUTE inner[] = {{CKA_ENCRYPT, &yes, 1}};
// Each level wraps the one before, and the number counts the templates on the way down: level2
// holds `inner`, level5 is five deep. On the wire `inner` takes 18 bytes, 0x12: 4 for its count, 4
// for the type, 1 marker, two lengths of 4 and 1 byte of value.
CK_ATTRIBUTE level2[] = {{CKA_WRAP_TEMPLATE, inner, sizeof(inner)}};
CK_ATTRIBUTE level3[] = {{CKA_WRAP_TEMPLATE, level2, sizeof(level2)}};
CK_ATTRIBUTE level4[] = {{CKA_WRAP_TEMPLATE, level3, sizeof(level3)}};
CK_ATTRIBUTE level5[] = {{CKA_WRAP_TEMPLATE, level4, sizeof(level4)}};
CK_ATTRIBUTE buffers[2] = {{0, abc, 3}, {0, nullptr, 0}};

// The expected bytes show the wire form. Numbers are big-endian; a byte array is 01, its length
// and its data, or 00 alone for a null pointer, whatever length came with it (7 in the row "no
// bytes"); an absent text or mechanism parameter is the length ffffffff. The row of 0x80000000
// bytes passes a three-byte array, so the length must be refused before the data is read.
std::vector<WriterCase> writer_cases()
{
    return {
        {"ulong", TRV_RPC_CALL_C_CloseSession, "u", [](TrvRpcMessage *m) { return put_ulong(m, 0x0102); }, CKR_OK,
         "0000000000000102"},
        {"byte", TRV_RPC_CALL_C_GetSlotList, "y", [](TrvRpcMessage *m) { return put_byte(m, 1); }, CKR_OK, "01"},
        {"bytes", TRV_RPC_CALL_C_DigestUpdate, "ay", [](TrvRpcMessage *m) { return put_bytes(m, abc, 3); },
         CKR_OK, "01 00000003 616263"},
        {"no bytes", TRV_RPC_CALL_C_DigestUpdate, "ay", [](TrvRpcMessage *m) { return put_bytes(m, nullptr, 7); },
         CKR_OK, "00"},
        {"empty bytes", TRV_RPC_CALL_C_DigestUpdate, "ay", [](TrvRpcMessage *m) { return put_bytes(m, abc, 0); },
         CKR_OK, "01 00000000"},
        {"bytes longer than the wire carries", TRV_RPC_CALL_C_DigestUpdate, "ay",
         [](TrvRpcMessage *m) { return put_bytes(m, abc, 0x80000000UL); }, CKR_DEVICE_MEMORY, ""},
        {"bytes sent from the application's buffer", TRV_RPC_CALL_C_DigestUpdate, "ay",
         [](TrvRpcMessage *m) { return put_bytes_header(m, 5000); }, CKR_OK, "01 00001388"},
        {"text", TRV_RPC_CALL_C_InitToken, "z", [](TrvRpcMessage *m) { return put_text(m, abc, 2); }, CKR_OK,
         "00000002 6162"},
        {"no text", TRV_RPC_CALL_C_InitToken, "z", [](TrvRpcMessage *m) { return put_text(m, nullptr, 0); },
         CKR_OK, "ffffffff"},
        {"mechanism without parameter", TRV_RPC_CALL_C_DigestInit, "M",
         [](TrvRpcMessage *m) {
             CK_MECHANISM mech{CKM_SHA256, nullptr, 0};
             return put_mechanism(m, &mech);
         },
         CKR_OK, "00000250 ffffffff"},
        {"mechanism with bytes for a parameter", TRV_RPC_CALL_C_EncryptInit, "M",
         [](TrvRpcMessage *m) {
             CK_MECHANISM mech{CKM_AES_CBC, sixteen, sizeof(sixteen)};
             return put_mechanism(m, &mech);
         },
         CKR_OK, "00001082 00000010 0102030405060708090a0b0c0d0e0f10"},
        {"mechanism whose parameter holds pointers, flattened", TRV_RPC_CALL_C_EncryptInit, "M",
         [](TrvRpcMessage *m) {
             // The expected 0x24 is the length of the flat form, not sizeof(gcm): 4 for the IV's
             // length, its 12 bytes, 8 for the IV's bits, 4 for the absent additional data and 8
             // for the tag's bits make 36. The structure itself would carry addresses of this
             // process.
             CK_MECHANISM mech{CKM_AES_GCM, &gcm, sizeof(gcm)};
             return put_mechanism(m, &mech);
         },
         CKR_OK,
         "00001087 00000024 0000000c c0c1c2c3c4c5c6c7c8c9cacb 0000000000000060 ffffffff 0000000000000080"},
        {"pointer-holding parameter without a flat form", TRV_RPC_CALL_C_GenerateKey, "M",
         [](TrvRpcMessage *m) {
             // Sixteen plain bytes stand where the mechanism has a structure with pointers, so the
             // refusal must come before any pointer is followed. The type is already in the buffer
             // by then, hence the expected 000003b0.
             CK_MECHANISM mech{CKM_PKCS5_PBKD2, sixteen, sizeof(sixteen)};
             return put_mechanism(m, &mech);
         },
         CKR_MECHANISM_PARAM_INVALID, "00000" "3b0"},
        {"no mechanism", TRV_RPC_CALL_C_DigestInit, "M", [](TrvRpcMessage *m) { return put_mechanism(m, nullptr); },
         CKR_ARGUMENTS_BAD, ""},
        {"template", TRV_RPC_CALL_C_CreateObject, "aA",
         [](TrvRpcMessage *m) {
             // The entry without a pointer shrinks to its type and 00. The class goes out as the 8
             // bytes it has in memory, 04 first on a little-endian machine, unlike the big-endian
             // numbers around it.
             CK_ATTRIBUTE t[] = {{CKA_LABEL, abc, 3}, {CKA_VALUE, nullptr, CK_UNAVAILABLE_INFORMATION},
                                 {CKA_CLASS, &secret_class, sizeof(secret_class)}};
             return put_template(m, t, 3);
         },
         CKR_OK,
         "00000003 00000003 01 00000003 00000003 616263 | 00000011 00 |"
         " 00000000 01 00000008 00000008 0400000000000000"},
        {"template inside a template, flattened", TRV_RPC_CALL_C_CreateObject, "aA",
         [](TrvRpcMessage *m) { return put_template(m, level2, 1); }, CKR_OK,
         "00000001 40000211 02 00000012 00000012 | 00000001 00000104 01 00000001 00000001 01"},
        {"template value without a pointer: its entries counted", TRV_RPC_CALL_C_CreateObject, "aA",
         [](TrvRpcMessage *m) {
             // 48 bytes with a 24-byte CK_ATTRIBUTE go out as 2, a number of entries, because the
             // structure's size is this machine's own. The contents are ffffffff, as there is no
             // pointer to read them from.
             CK_ATTRIBUTE t[] = {{CKA_UNWRAP_TEMPLATE, nullptr, 2 * sizeof(CK_ATTRIBUTE)}};
             return put_template(m, t, 1);
         },
         CKR_OK, "00000001 40000212 02 00000002 ffffffff"},
        {"templates nested deeper than the wire carries", TRV_RPC_CALL_C_CreateObject, "aA",
         [](TrvRpcMessage *m) { return put_template(m, level5, 1); }, CKR_ATTRIBUTE_VALUE_INVALID, ""},
        {"template value of part of an entry", TRV_RPC_CALL_C_CreateObject, "aA",
         [](TrvRpcMessage *m) {
             CK_ATTRIBUTE t[] = {{CKA_WRAP_TEMPLATE, inner, sizeof(inner) - 1}};
             return put_template(m, t, 1);
         },
         CKR_ATTRIBUTE_VALUE_INVALID, ""},
        {"attribute type beyond 32 bits", TRV_RPC_CALL_C_CreateObject, "aA",
         [](TrvRpcMessage *m) {
             // The low 32 bits of this type are 0, which is CKA_CLASS, so cutting it to the wire's
             // width would silently name another attribute.
             CK_ATTRIBUTE t[] = {{(CK_ATTRIBUTE_TYPE)1 << 40, abc, 3}};
             return put_template(m, t, 1);
         },
         CKR_ATTRIBUTE_TYPE_INVALID, ""},
        {"template count without a template", TRV_RPC_CALL_C_CreateObject, "aA",
         [](TrvRpcMessage *m) { return put_template(m, nullptr, 2); }, CKR_ARGUMENTS_BAD, ""},
        {"byte capacity", TRV_RPC_CALL_C_Sign, "fy", [](TrvRpcMessage *m) { return put_byte_capacity(m, 64); },
         CKR_OK, "00000040"},
        {"ulong capacity", TRV_RPC_CALL_C_GetSlotList, "fu",
         [](TrvRpcMessage *m) { return put_ulong_capacity(m, 3); }, CKR_OK, "00000003"},
        {"attribute buffers", TRV_RPC_CALL_C_GetAttributeValue, "fA",
         [](TrvRpcMessage *m) {
             // Only the size is written, so `room` needs no contents. A null pointer counts as no
             // room: the 99 beside it goes out as 0.
             CK_BYTE room[16];
             CK_ATTRIBUTE t[] = {{CKA_VALUE, room, sizeof(room)}, {CKA_LABEL, nullptr, 99}};
             return put_attribute_buffer(m, t, 2);
         },
         CKR_OK, "00000002 00000011 00000010 00000003 00000000"},
        {"a template buffer with its entries", TRV_RPC_CALL_C_GetAttributeValue, "fA",
         [](TrvRpcMessage *m) {
             // The ffffffff in place of a size announces a nested list: 2 entries follow, type 0
             // with room for 3 bytes and type 0 with none.
             CK_ATTRIBUTE t[] = {{CKA_WRAP_TEMPLATE, buffers, sizeof(buffers)}};
             return put_attribute_buffer(m, t, 1);
         },
         CKR_OK, "00000001 40000211 ffffffff 00000002 00000000 00000003 00000000 00000000"},
        {"a template buffer offering only the entries the template holds", TRV_RPC_CALL_C_GetAttributeValue, "fA",
         [](TrvRpcMessage *m) {
             CK_ATTRIBUTE t[] = {{CKA_WRAP_TEMPLATE, buffers, sizeof(buffers)}};
             // One number for the single attribute of `t`: 1 of the 2 entries in `buffers` is
             // offered, and the second does not reach the wire.
             CK_ULONG entries[] = {1};
             return put_attribute_buffer(m, t, 1, entries);
         },
         CKR_OK, "00000001 40000211 ffffffff 00000001 00000000 00000003"},
        {"a template buffer too deep for the wire asks for the length", TRV_RPC_CALL_C_GetAttributeValue, "fA",
         [](TrvRpcMessage *m) { return put_attribute_buffer(m, level5, 1); }, CKR_OK,
         "00000001 40000211 ffffffff 00000001 40000211 ffffffff 00000001 40000211 ffffffff 00000001 40000211 "
         "00000000"},
    };
}

class Writers : public ::testing::TestWithParam<WriterCase> {};

TEST_P(Writers, WriteTheirCodesBytes)
{
    const WriterCase &c = GetParam();
    Message m = request_at(c.call_id, c.code);
    EXPECT_EQ(c.write(m.get()), c.rv);
    if (c.rv == CKR_OK) {
        EXPECT_EQ(fields_of(m.get()), hex(c.fields));
        EXPECT_FALSE(nib_buffer_failed(&m->buffer));
    } else {
        /* What a refusal leaves is never sent; the type of a refused
         * mechanism may already stand there. */
        EXPECT_EQ(fields_of(m.get()).substr(0, strlen(c.fields)), hex(c.fields));
    }
}

INSTANTIATE_TEST_SUITE_P(Client, Writers, ::testing::ValuesIn(writer_cases()),
                         [](const auto &info) {
                             // gtest takes letters, digits and underscores in a test name and
                             // needs each name once, so "no bytes" becomes nobytes. Rows that
                             // differ only in blanks or punctuation would collide.
                             std::string name;
                             for (const char *p = info.param.name; *p; ++p)
                                 if (isalnum((unsigned char)*p))
                                     name += *p;
                             return name;
                         });

TEST(Capacities, AreClampedNotWrapped)
{
    EXPECT_EQ(byte_capacity(nullptr, 99), 0u) << "no buffer: a length query";
    EXPECT_EQ(byte_capacity(abc, 3), 3u);
    // The low 32 bits of 0x100000003 are 3, so a plain cast would turn a claim of over 4 GiB into
    // room for 3 bytes.
    EXPECT_EQ(byte_capacity(abc, (CK_ULONG)0x100000003ULL), NIB_BUFFER_MAX_ARRAY);
    EXPECT_EQ(ulong_capacity(nullptr, 5), 0u);
    EXPECT_EQ(ulong_capacity(abc, 5), 5u);
    // Each number takes 8 bytes on the wire, so the limit of 0x7FFFFFFF bytes allows 268435455 of
    // them.
    EXPECT_EQ(ulong_capacity(abc, (CK_ULONG)-1), 0x7FFFFFFFU / 8);
}

/* ------------------------------------------------------------- readers */

TEST(Readers, UlongAndRecords)
{
    CK_ULONG handle = 0;
    EXPECT_EQ(take_ulong(response(TRV_RPC_CALL_C_OpenSession, "0000000000000007").get(), &handle), CKR_OK);
    EXPECT_EQ(handle, 7u);
    EXPECT_EQ(take_ulong(response(TRV_RPC_CALL_C_OpenSession, "00000000").get(), &handle), CKR_DEVICE_ERROR);

    std::string manufacturer(32, 'm'), description(32, 'd');
    // The fields follow CK_INFO: version 2.40 as the bytes 02 28, the manufacturer with its
    // length, the flags as 8 bytes, the description, and library version 0.1.
    Bytes info_fields = trv_wire::concat({trv_wire::from_hex("02 28"), trv_wire::byte_array(trv_wire::text_bytes(manufacturer)),
                                          trv_wire::be64(5), trv_wire::byte_array(trv_wire::text_bytes(description)),
                                          trv_wire::from_hex("00 01")});
    CK_INFO info;
    ASSERT_EQ(take_record(response(TRV_RPC_CALL_C_GetInfo, info_fields).get(), &info), CKR_OK);
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 40);
    EXPECT_EQ(std::string((char *)info.manufacturerID, 32), manufacturer);
    EXPECT_EQ(info.flags, 5u);
    EXPECT_EQ(info.libraryVersion.minor, 1);

    /* A text field of another width is not an answer of the daemon's; the
     * application's record is left as it was. */
    Bytes short_field = trv_wire::concat({trv_wire::from_hex("02 28"),
                                          trv_wire::byte_array(trv_wire::text_bytes(manufacturer.substr(1)))});
    CK_INFO untouched;
    // A pattern in every byte shows whether the reader stored anything before it refused the
    // 31-character text; the check looks at the eight bytes of `flags`.
    memset(&untouched, 0x5c, sizeof(untouched));
    EXPECT_EQ(take_record(response(TRV_RPC_CALL_C_GetInfo, short_field).get(), &untouched), CKR_DEVICE_ERROR);
    EXPECT_EQ(untouched.flags, (CK_ULONG)0x5c5c5c5c5c5c5c5cULL);

    CK_SESSION_INFO session;
    // Slot 1, state 3, flags 6 and device error 0. The flags are CKF_RW_SESSION, 2, and
    // CKF_SERIAL_SESSION, 4.
    ASSERT_EQ(take_record(response(TRV_RPC_CALL_C_GetSessionInfo,
                                   "0000000000000001 0000000000000003 0000000000000006 0000000000000000")
                              .get(),
                          &session),
              CKR_OK);
    EXPECT_EQ(session.state, (CK_STATE)CKS_RW_USER_FUNCTIONS);
    EXPECT_EQ(session.flags, (CK_FLAGS)(CKF_RW_SESSION | CKF_SERIAL_SESSION));
}

/* One output of bytes: the application's buffer (of `room` bytes, null for
 * a length query), what the daemon answered, what the application sees. */
struct BytesCase {
    const char *name;
    bool buffer;
    CK_ULONG room;
    const char *answer;
    CK_RV rv;
    // The length afterwards. On CKR_DEVICE_ERROR it must still be `room`: a wrong answer does not
    // change what the application passed.
    CK_ULONG len;
};

TEST(Readers, BytesFollowTheBufferConventions)
{
    // An answer is 01 with length and data, or 00 with the length needed. The same 00 00000040 is
    // a success without a buffer and CKR_BUFFER_TOO_SMALL with one, so the pointer decides and not
    // a comparison of lengths.
    const BytesCase cases[] = {
        {"data into the buffer", true, 8, "01 00000003 616263", CKR_OK, 3},
        {"length query", false, 0, "00 00000040", CKR_OK, 64},
        {"buffer too small", true, 8, "00 00000040", CKR_BUFFER_TOO_SMALL, 64},
        {"empty output into a buffer of no room", true, 0, "01 00000000", CKR_OK, 0},
        /* The daemon sends no bytes for a buffer only when the module
         * found it too small, whatever length it says it needs. */
        {"a buffer of no room too small", true, 0, "00 00000000", CKR_BUFFER_TOO_SMALL, 0},
        {"more data than the buffer holds", true, 2, "01 00000003 616263", CKR_DEVICE_ERROR, 2},
        {"data without a buffer", false, 0, "01 00000003 616263", CKR_DEVICE_ERROR, 0},
        {"data as the absent array", true, 8, "01 ffffffff", CKR_DEVICE_ERROR, 8},
        {"data cut short", true, 8, "01 00000003 6162", CKR_DEVICE_ERROR, 8},
    };
    for (const BytesCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The 4 extra bytes catch a write past the end. They also keep the vector from being
        // empty, so the rows with a buffer of no room still pass a pointer that is not null.
        std::vector<CK_BYTE> out(c.room + 4, 0xEE);
        CK_ULONG len = c.room;
        CK_BYTE_PTR buffer = c.buffer ? out.data() : nullptr;
        EXPECT_EQ(take_bytes(response(TRV_RPC_CALL_C_Sign, c.answer).get(), buffer, &len,
                             byte_capacity(buffer, c.room)),
                  c.rv);
        EXPECT_EQ(len, c.len);
        EXPECT_EQ(out[c.room], 0xEE) << "nothing past the buffer";
        if (c.rv == CKR_OK && c.len == 3) {
            EXPECT_EQ(std::string((char *)out.data(), 3), "abc");
        }
    }
    CK_ULONG len = 0;
    // This answer ends after its length: the 20480 bytes themselves are not in the message. The
    // reader can only hold the length against its last argument, which 0x5000 satisfies and 0x4000
    // does not.
    EXPECT_EQ(take_delivered_bytes(response(TRV_RPC_CALL_C_Sign, "01 00005000").get(), &len, 0x5000), CKR_OK);
    EXPECT_EQ(len, 0x5000u);
    EXPECT_EQ(take_delivered_bytes(response(TRV_RPC_CALL_C_Sign, "01 00005000").get(), &len, 0x4000),
              CKR_DEVICE_ERROR);
}

TEST(Readers, UlongsFollowTheBufferConventions)
{
    CK_ULONG list[3] = {0xEE, 0xEE, 0xEE};
    CK_ULONG count = 3;
    EXPECT_EQ(take_ulongs(response(TRV_RPC_CALL_C_GetSlotList, "01 00000002 0000000000000007 0000000000000401").get(),
                          list, 3, &count, 3),
              CKR_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(list[1], 0x401u);
    EXPECT_EQ(list[2], 0xEEu);

    count = 0;
    EXPECT_EQ(take_ulongs(response(TRV_RPC_CALL_C_GetSlotList, "00 00000005").get(), nullptr, 0, &count, 0), CKR_OK);
    EXPECT_EQ(count, 5u);
    // `count` is both input and output, so it has to be set again: the length query left 5 in it.
    count = 3;
    EXPECT_EQ(take_ulongs(response(TRV_RPC_CALL_C_GetSlotList, "00 00000005").get(), list, 3, &count, 3),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 5u);

    /* Values that would not fit, or that are not all there, store none. */
    CK_ULONG kept[2] = {0xEE, 0xEE};
    count = 2;
    EXPECT_EQ(take_ulongs(response(TRV_RPC_CALL_C_GetSlotList,
                                   "01 00000003 0000000000000001 0000000000000002 0000000000000003")
                              .get(),
                          kept, 2, &count, 2),
              CKR_DEVICE_ERROR);
    // Two values are announced and one is there. The first would fit, so the shortage has to be
    // found before anything is stored; the check of kept[0] covers both refusals.
    EXPECT_EQ(take_ulongs(response(TRV_RPC_CALL_C_GetSlotList, "01 00000002 0000000000000001").get(), kept, 2, &count,
                          2),
              CKR_DEVICE_ERROR);
    EXPECT_EQ(kept[0], 0xEEu);
}

/* The application's template after C_GetAttributeValue's answer, entry by
 * entry: the code, and each ulValueLen. */
struct AttributesCase {
    const char *name;
    std::vector<CK_ATTRIBUTE> tmpl;
    const char *answer; /* "aA" and "u" */
    CK_RV rv;
    std::vector<CK_ULONG> lens;
};

// Shared by the rows and read once more after the loop, where room_a must still hold what the
// CKA_CLASS row stored. A row placed after that one must not store a value in room_a.
CK_BYTE room_a[8], room_b[8];

TEST(Readers, AttributesFollowTheStandardsConventions)
{
    const CK_ULONG na = CK_UNAVAILABLE_INFORMATION;
    // The last 8 bytes of an answer are the module's return code, 0x11 being
    // CKR_ATTRIBUTE_SENSITIVE. The reader can override it: in "a buffer too small" it is 0, but
    // the length 3 comes without data and the application has room for 2, so the result is
    // CKR_BUFFER_TOO_SMALL and the length unavailable. Without a buffer the same form answers a
    // length query, 0x20 giving 32.
    const AttributesCase cases[] = {
        {"a value, a length query, one unavailable",
         {{CKA_LABEL, room_a, 8}, {CKA_VALUE, nullptr, 0}, {CKA_ID, room_b, 8}},
         "00000003 00000003 01 00000003 00000003 616263 | 00000011 01 00000020 ffffffff | 00000102 00 |"
         " 0000000000000011",
         CKR_ATTRIBUTE_SENSITIVE, {3, 32, na}},
        {"a buffer too small", {{CKA_LABEL, room_a, 2}}, "00000001 00000003 01 00000003 ffffffff 0000000000000000",
         CKR_BUFFER_TOO_SMALL, {na}},
        {"a 4-byte CK_ULONG widened", {{CKA_CLASS, room_a, 8}},
         "00000001 00000000 01 00000004 00000004 04000000 0000000000000000", CKR_OK, {sizeof(CK_ULONG)}},
        {"another type than asked", {{CKA_LABEL, room_a, 8}}, "00000001 00000004 00 0000000000000000",
         CKR_DEVICE_ERROR, {8}},
        {"another count than asked", {{CKA_LABEL, room_a, 8}}, "00000000 0000000000000000", CKR_DEVICE_ERROR, {8}},
        {"more data than the buffer", {{CKA_LABEL, room_a, 2}},
         "00000001 00000003 01 00000003 00000003 616263 0000000000000000", CKR_DEVICE_ERROR, {2}},
        {"data without a buffer", {{CKA_LABEL, nullptr, 0}},
         "00000001 00000003 01 00000003 00000003 616263 0000000000000000", CKR_DEVICE_ERROR, {0}},
        {"a template's entries counted", {{CKA_WRAP_TEMPLATE, nullptr, 0}},
         "00000001 40000211 02 00000002 ffffffff 0000000000000000", CKR_OK, {2 * sizeof(CK_ATTRIBUTE)}},
        {"raw bytes for a template", {{CKA_WRAP_TEMPLATE, room_a, 8}},
         "00000001 40000211 01 00000003 00000003 616263 0000000000000000", CKR_DEVICE_ERROR, {8}},
    };
    for (const AttributesCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CK_ATTRIBUTE> t = c.tmpl;
        EXPECT_EQ(take_attributes(response(TRV_RPC_CALL_C_GetAttributeValue, c.answer).get(), t.data(), t.size()),
                  c.rv);
        // After CKR_DEVICE_ERROR the expected lengths are those passed in: a wrong answer leaves
        // them alone.
        for (size_t i = 0; i < t.size(); ++i)
            EXPECT_EQ(t[i].ulValueLen, c.lens[i]) << "entry " << i;
    }
    // The full width is read, so the 4 bytes 04000000 must have been stored as an 8-byte number of
    // value 4.
    CK_ULONG wide;
    memcpy(&wide, room_a, sizeof(wide));
    EXPECT_EQ(wide, (CK_ULONG)CKO_SECRET_KEY) << "the widened CKA_CLASS";
}

TEST(Readers, TemplateEntriesComeIntoTheApplicationsTemplateBuffer)
{
    CK_BYTE value[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    CK_ATTRIBUTE entries[3] = {{0, value, sizeof(value)}, {0, nullptr, 0}, {0x5c, nullptr, 0x5c}};
    // The nested value in the answer is 0x1f, 31 bytes: 4 for the count, 14 for CKA_TOKEN with its
    // one byte, and 13 for CKA_VALUE_LEN without data. The length reported back is instead counted
    // in CK_ATTRIBUTE structures, 48 bytes for two of 24.
    CK_ATTRIBUTE t[] = {{CKA_UNWRAP_TEMPLATE, entries, sizeof(entries)}};
    /* Two entries of the module's: a value and a length. */
    EXPECT_EQ(take_attributes(response(TRV_RPC_CALL_C_GetAttributeValue,
                                       "00000001 40000212 02 0000001f 0000001f | 00000002"
                                       " 00000001 01 00000001 00000001 01 | 00000161 01 00000008 ffffffff |"
                                       " 0000000000000000")
                                  .get(),
                              t, 1),
              CKR_OK);
    EXPECT_EQ(t[0].ulValueLen, 2 * sizeof(CK_ATTRIBUTE));
    EXPECT_EQ(entries[0].type, (CK_ATTRIBUTE_TYPE)CKA_TOKEN) << "the module's types";
    EXPECT_EQ(entries[0].ulValueLen, 1u);
    EXPECT_EQ(value[0], 1);
    EXPECT_EQ(value[1], 0xEE);
    EXPECT_EQ(entries[1].type, (CK_ATTRIBUTE_TYPE)CKA_VALUE_LEN);
    EXPECT_EQ(entries[1].ulValueLen, 8u);
    EXPECT_EQ(entries[2].type, 0x5cu) << "an entry the module did not fill is left";

    /* More entries than the buffer holds are not an answer of the daemon's. */
    CK_ATTRIBUTE one[1] = {{0, nullptr, 0}};
    // Room for one entry against an answer of two. The answer is otherwise well formed, 4 bytes of
    // count and twice 5 making its 0x0e, so the number of entries is the reason to refuse it.
    CK_ATTRIBUTE small[] = {{CKA_UNWRAP_TEMPLATE, one, sizeof(one)}};
    EXPECT_EQ(take_attributes(response(TRV_RPC_CALL_C_GetAttributeValue,
                                       "00000001 40000212 02 0000000e 0000000e | 00000002"
                                       " 00000001 00 | 00000161 00 | 0000000000000000")
                                  .get(),
                              small, 1),
              CKR_DEVICE_ERROR);
}

/* A template buffer too deep for the wire was asked for its length only:
 * its value cannot be returned, as the standard answers such a value. */
TEST(Readers, TemplateTooDeepIsUnavailable)
{
    // With `buffers` at the bottom these make five templates, the depth of level5. For that depth
    // put_attribute_buffer writes four lists and asks with size 0 in the fourth, so e3[0] is the
    // entry whose contents were not asked for.
    CK_ATTRIBUTE e3[1] = {{CKA_WRAP_TEMPLATE, buffers, sizeof(buffers)}};
    CK_ATTRIBUTE e2[1] = {{CKA_WRAP_TEMPLATE, e3, sizeof(e3)}};
    CK_ATTRIBUTE e1[1] = {{CKA_WRAP_TEMPLATE, e2, sizeof(e2)}};
    CK_ATTRIBUTE t[] = {{CKA_WRAP_TEMPLATE, e1, sizeof(e1)}};
    /* Each level one entry; the deepest answered with its count. */
    const char *deepest = "00000001 40000211 02 00000002 ffffffff";
    std::string level = hex(deepest);
    // The text starts as the list for e3, and three turns wrap it into those for e2, e1 and `t`.
    // Each turn adds 17 bytes, so the nested lengths written are 17, 34 and 51.
    for (int i = 0; i < 3; ++i) {
        Bytes inner = trv_wire::from_hex(level);
        level = trv_wire::to_hex(trv_wire::concat({trv_wire::from_hex("00000001 40000211 02"),
                                                    trv_wire::be32((uint32_t)inner.size()),
                                                    trv_wire::be32((uint32_t)inner.size()), inner}));
    }
    // The module's code is 0, yet the result is CKR_ATTRIBUTE_SENSITIVE: the reader itself has to
    // notice that e3[0] has a buffer but got only a count.
    Bytes answer = trv_wire::concat({trv_wire::from_hex(level), trv_wire::be64(0)});
    EXPECT_EQ(take_attributes(response(TRV_RPC_CALL_C_GetAttributeValue, answer).get(), t, 1), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(e3[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
}

} // namespace
