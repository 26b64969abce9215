/*
 * The dispatcher with the real handlers and a small fake module: what the
 * response holds when the handler succeeds, when it or the module fails,
 * and when the module reports more output than the buffer it was given.
 */
#include "dispatch-support.h"
#include "mechparam.h"
#include "registry.h"

#include <algorithm>

using namespace unit;

namespace {

/* What the fake module does and what it saw. */
struct Fake {
    int calls = 0;
    CK_RV rv = CKR_OK;
    CK_ULONG reported = 0;      // the output length or count it reports
    CK_MECHANISM mech{};        // the mechanism it was given
    CK_GCM_PARAMS gcm{};        // a copy of a GCM parameter it was given
    std::vector<CK_ATTRIBUTE> tmpl; // the template it was given
} fake;

CK_RV fake_get_info(CK_INFO_PTR info)
{
    ++fake.calls;
    memset(info, ' ', sizeof(*info));
    info->cryptokiVersion = {2, 40};
    info->flags = 0;
    info->libraryVersion = {0, 1};
    return fake.rv;
}

CK_RV fake_get_slot_info(CK_SLOT_ID, CK_SLOT_INFO_PTR info)
{
    ++fake.calls;
    memset(info, ' ', sizeof(*info));
    return fake.rv;
}

CK_RV fake_get_token_info(CK_SLOT_ID, CK_TOKEN_INFO_PTR info)
{
    ++fake.calls;
    memset(info, ' ', sizeof(*info));
    return fake.rv;
}

CK_RV fake_get_slot_list(CK_BBOOL, CK_SLOT_ID_PTR list, CK_ULONG_PTR count)
{
    ++fake.calls;
    if (list)
        for (CK_ULONG i = 0; i < *count; ++i)
            list[i] = i + 1;
    *count = fake.reported;
    return fake.rv;
}

CK_RV fake_encrypt(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR out, CK_ULONG_PTR out_len)
{
    ++fake.calls;
    if (out)
        memset(out, 0xc3, *out_len);
    *out_len = fake.reported;
    return fake.rv;
}

CK_RV fake_generate_random(CK_SESSION_HANDLE, CK_BYTE_PTR out, CK_ULONG len)
{
    ++fake.calls;
    memset(out, 0x5a, len);
    return fake.rv;
}

CK_RV fake_find_objects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR, CK_ULONG, CK_ULONG_PTR found)
{
    ++fake.calls;
    *found = 0;
    return fake.rv;
}

CK_RV fake_get_attribute_value(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR t, CK_ULONG n)
{
    ++fake.calls;
    fake.tmpl.assign(t, t + n);
    for (CK_ULONG i = 0; i < n; ++i) {
        if (t[i].pValue)
            memset(t[i].pValue, 0x77, t[i].ulValueLen);
        t[i].ulValueLen = fake.reported; // also more than the buffer held
    }
    return fake.rv;
}

CK_RV fake_create_object(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_OBJECT_HANDLE_PTR object)
{
    ++fake.calls;
    fake.tmpl.assign(t, t + n);
    *object = 0x42;
    return fake.rv;
}

CK_RV fake_encrypt_init(CK_SESSION_HANDLE, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE)
{
    ++fake.calls;
    fake.mech = *mech;
    if (mech->mechanism == CKM_AES_GCM && mech->ulParameterLen == sizeof(CK_GCM_PARAMS))
        fake.gcm = *static_cast<CK_GCM_PARAMS *>(mech->pParameter);
    return fake.rv;
}

CK_RV fake_derive_key(CK_SESSION_HANDLE, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                      CK_OBJECT_HANDLE_PTR key)
{
    ++fake.calls;
    fake.mech = *mech;
    *key = 0x43;
    return fake.rv;
}

CK_FUNCTION_LIST fake_module()
{
    CK_FUNCTION_LIST list;
    memset(&list, 0, sizeof(list));
    list.version = {2, 40};
    list.C_GetInfo = fake_get_info;
    list.C_GetSlotList = fake_get_slot_list;
    list.C_GetSlotInfo = fake_get_slot_info;
    list.C_GetTokenInfo = fake_get_token_info;
    list.C_Encrypt = fake_encrypt;
    list.C_GenerateRandom = fake_generate_random;
    list.C_FindObjects = fake_find_objects;
    list.C_GetAttributeValue = fake_get_attribute_value;
    list.C_CreateObject = fake_create_object;
    list.C_EncryptInit = fake_encrypt_init;
    list.C_DeriveKey = fake_derive_key;
    return list;
}

CK_FUNCTION_LIST module = fake_module();

struct Dispatch : CallStateTest {
    CK_FUNCTION_LIST_PTR saved = nullptr;
    std::string log;
    void SetUp() override
    {
        CallStateTest::SetUp();
        fake = Fake{};
        saved = pkcs11_module;
        pkcs11_module = &module;
    }
    void TearDown() override
    {
        pkcs11_module = saved;
        CallStateTest::TearDown();
    }
    /* Serves one request; the result of dispatch_call, the log in `log`. */
    int serve(const Bytes &req)
    {
        receive(req);
        int ok = -1;
        log = capture_stdout([&] { ok = dispatch_call(&cs); });
        return ok;
    }
    std::string response() const { return to_hex(contents(cs.resp)); }
};

std::string error_response(CK_RV rv)
{
    return to_hex(concat({u32(0), u64(rv)}));
}

struct ErrorCase {
    const char *name;
    int call;
    Bytes fields;
    std::function<void()> setup;
    CK_RV rv;
    int module_calls;
};

void PrintTo(const ErrorCase &c, std::ostream *os)
{
    *os << c.name;
}

class DispatchErrors : public Dispatch, public ::testing::WithParamInterface<ErrorCase> {};

/* Whatever the handler wrote before it failed, the client gets the error
 * response alone: call id 0 and the code. */
TEST_P(DispatchErrors, AnswerWithTheTwelveByteErrorResponse)
{
    const ErrorCase &c = GetParam();
    if (c.setup)
        c.setup();
    ASSERT_EQ(serve(request(c.call, c.fields)), 1);
    EXPECT_EQ(response(), error_response(c.rv));
    EXPECT_EQ(fake.calls, c.module_calls);
    EXPECT_EQ(cs.resp->call_id, 0);
}

CK_BYTE iv[12] = {1};
CK_GCM_PARAMS raw_gcm = {iv, sizeof(iv), 96, nullptr, 0, 128};
const unsigned char *raw_gcm_bytes = reinterpret_cast<const unsigned char *>(&raw_gcm);

INSTANTIATE_TEST_SUITE_P(
    Failures, DispatchErrors,
    ::testing::Values(
        ErrorCase{"ModuleLacksTheFunction", TRV_RPC_CALL_C_GetSessionInfo, u64(1), nullptr, CKR_GENERAL_ERROR, 0},
        ErrorCase{"ShortRequest", TRV_RPC_CALL_C_GetSlotInfo, {}, nullptr, CKR_DEVICE_ERROR, 0},
        ErrorCase{"FieldMissing", TRV_RPC_CALL_C_GenerateRandom, u64(1), nullptr, CKR_DEVICE_ERROR, 0},
        ErrorCase{"FieldCut", TRV_RPC_CALL_C_Encrypt, concat({u64(1), hex("01 00 00 00 09 01")}), nullptr,
                  CKR_DEVICE_ERROR, 0},
        ErrorCase{"ModuleFailsAfterFillingItsOutput", TRV_RPC_CALL_C_GenerateRandom, concat({u64(1), u32(16)}),
                  [] { fake.rv = CKR_SLOT_ID_INVALID; }, CKR_SLOT_ID_INVALID, 1},
        ErrorCase{"HugeHandleCount", TRV_RPC_CALL_C_FindObjects, concat({u64(1), u32(0x20000001)}), nullptr,
                  CKR_DEVICE_MEMORY, 0},
        ErrorCase{"HugeAttributeCount", TRV_RPC_CALL_C_GetAttributeValue,
                  concat({u64(1), u64(2), u32(0xaaaaaaab)}), nullptr, CKR_DEVICE_MEMORY, 0},
        ErrorCase{"HugeTemplate", TRV_RPC_CALL_C_CreateObject, concat({u64(1), u32(0x80000000)}), nullptr,
                  CKR_DEVICE_MEMORY, 0},
        ErrorCase{"NestedTemplateValue", TRV_RPC_CALL_C_CreateObject,
                  concat({u64(1), u32(1), u32(CKA_UNWRAP_TEMPLATE), hex("01"), u32(24), array(Bytes(24, 0))}),
                  nullptr, CKR_ATTRIBUTE_VALUE_INVALID, 0},
        ErrorCase{"RawPointerParameter", TRV_RPC_CALL_C_EncryptInit,
                  concat({u64(1), u32(CKM_AES_GCM), array(Bytes(raw_gcm_bytes, raw_gcm_bytes + sizeof(raw_gcm))),
                          u64(2)}),
                  nullptr, CKR_MECHANISM_PARAM_INVALID, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Dispatch, ResponseThatCannotGrowBecomesAnErrorResponse)
{
    /* The label of the token record fits into the response's first 64
     * bytes, the manufacturer no longer: the handler fails with part of
     * its record written. */
    cs.resp->buffer.allocator = no_more_memory;
    ASSERT_EQ(serve(request(TRV_RPC_CALL_C_GetTokenInfo, u64(1))), 1);
    EXPECT_EQ(response(), error_response(CKR_DEVICE_MEMORY));
    EXPECT_EQ(fake.calls, 1);
}

TEST_F(Dispatch, SuccessfulCallAndItsLog)
{
    ASSERT_EQ(serve(request(TRV_RPC_CALL_C_GetInfo, {})), 1);
    std::string blanks = to_hex(Bytes(32, ' '));
    EXPECT_EQ(response(), canon("00 00 00 03 00 00 00 05 76 73 75 73 76 | 02 28 | 00 00 00 20") + " " + blanks + " " +
                              canon("00 00 00 00 00 00 00 00 | 00 00 00 20") + " " + blanks + " " + canon("00 01"));
    EXPECT_EQ(log, "DEBUG: C_GetInfo: enter\nDEBUG: ret: 0\n");
}

TEST_F(Dispatch, Handshake)
{
    Bytes good = concat({hex("01"), array(text(TRV_RPC_HANDSHAKE))});
    ASSERT_EQ(serve(request(TRV_RPC_CALL_C_Initialize, good)), 1);
    EXPECT_EQ(response(), canon("00 00 00 01 00 00 00 00"));

    Bytes wrong = concat({hex("01"), array(text("PRIVATE-QUELLMARVISTO-PKCS11-PROTOCOL-V-2"))});
    ASSERT_EQ(serve(request(TRV_RPC_CALL_C_Initialize, wrong)), 1);
    EXPECT_EQ(response(), error_response(CKR_GENERAL_ERROR));
    EXPECT_NE(log.find("WARNING: invalid handshake received from connecting module\n"), std::string::npos) << log;

    ASSERT_EQ(serve(request(TRV_RPC_CALL_C_Initialize, hex("00"))), 1);
    EXPECT_EQ(response(), error_response(CKR_GENERAL_ERROR));
}

/* The handshake's extension: a client that offers features gets those the
 * daemon has too, after the response's header (this module has no 3.0
 * list), and a connection that agreed to buffers of 0 bytes reads their
 * form; without the offer the answer is an earlier daemon's, and the form
 * is a buffer too large for any allocation. */
TEST_F(Dispatch, HandshakeExtensionAgreesOnFeatures)
{
    fake.rv = CKR_OK;
    fake.reported = 0;
    Bytes nothing_into_nothing = concat({u64(1), hex("01"), array({}), u32(TRV_RPC_EMPTY_BUFFER)});
    ASSERT_EQ(serve(request(TRV_RPC_CALL_C_Encrypt, nothing_into_nothing)), 1);
    EXPECT_EQ(response(), error_response(CKR_DEVICE_MEMORY));

    Bytes offer = concat({hex("01"), array(text(TRV_RPC_HANDSHAKE)), u32(TRV_RPC_EXTENSION_MAGIC), u32(0xff)});
    ASSERT_EQ(serve(request(TRV_RPC_CALL_C_Initialize, offer)), 1);
    EXPECT_EQ(response(), canon("00 00 00 01 00 00 00 00 | 54 52 56 58 | 00 00 00 03"));
    EXPECT_EQ(cs.features, TRV_RPC_FEATURE_V3_CALLS | TRV_RPC_FEATURE_EMPTY_BUFFERS);

    ASSERT_EQ(serve(request(TRV_RPC_CALL_C_Encrypt, nothing_into_nothing)), 1);
    EXPECT_EQ(response_fields(), canon("01 00 00 00 00"));
    EXPECT_EQ(fake.calls, 1);

    /* A module without 3.0: its functions are not supported, whatever the
     * request holds. */
    ASSERT_EQ(serve(request(TRV_RPC_CALL_C_SessionCancel, concat({u64(1), u64(0)}))), 1);
    EXPECT_EQ(response(), error_response(CKR_FUNCTION_NOT_SUPPORTED));
}

/* Output lengths the module reports, against the buffer the client offered. */
struct OutputCase {
    const char *name;
    int call;
    Bytes fields;
    CK_RV module_rv;
    CK_ULONG reported;
    const char *response_fields;
};

void PrintTo(const OutputCase &c, std::ostream *os)
{
    *os << c.name;
}

class DispatchOutputs : public Dispatch, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(DispatchOutputs, SendDataOnlyWhenItFitsTheBuffer)
{
    const OutputCase &c = GetParam();
    fake.rv = c.module_rv;
    fake.reported = c.reported;
    ASSERT_EQ(serve(request(c.call, c.fields)), 1);
    EXPECT_EQ(cs.resp->call_id, c.call);
    EXPECT_EQ(response_fields(), canon(c.response_fields));
}

INSTANTIATE_TEST_SUITE_P(
    Buffers, DispatchOutputs,
    ::testing::Values(
        OutputCase{"BytesFit", TRV_RPC_CALL_C_Encrypt, concat({u64(1), hex("00"), u32(4)}), CKR_OK, 3,
                   "01 00 00 00 03 c3 c3 c3"},
        OutputCase{"LengthQuery", TRV_RPC_CALL_C_Encrypt, concat({u64(1), hex("00"), u32(0)}), CKR_OK, 256,
                   "00 00 00 01 00"},
        OutputCase{"BytesTooSmall", TRV_RPC_CALL_C_Encrypt, concat({u64(1), hex("00"), u32(4)}),
                   CKR_BUFFER_TOO_SMALL, 300, "00 00 00 01 2c"},
        OutputCase{"MoreBytesThanTheBufferHeld", TRV_RPC_CALL_C_Encrypt, concat({u64(1), hex("00"), u32(4)}), CKR_OK,
                   5000, "00 00 00 13 88"},
        OutputCase{"SlotsFit", TRV_RPC_CALL_C_GetSlotList, concat({hex("01"), u32(2)}), CKR_OK, 2,
                   "01 00 00 00 02 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 02"},
        OutputCase{"SlotCountQuery", TRV_RPC_CALL_C_GetSlotList, concat({hex("01"), u32(0)}), CKR_OK, 3,
                   "00 00 00 00 03"},
        OutputCase{"MoreSlotsThanTheBufferHeld", TRV_RPC_CALL_C_GetSlotList, concat({hex("01"), u32(2)}), CKR_OK,
                   1000, "00 00 00 03 e8"},
        OutputCase{"AttributeFits", TRV_RPC_CALL_C_GetAttributeValue,
                   concat({u64(1), u64(2), u32(1), u32(CKA_VALUE), u32(4)}), CKR_OK, 2,
                   "00 00 00 01 | 00 00 00 11 01 00 00 00 02 00 00 00 02 77 77 | 00 00 00 00 00 00 00 00"},
        OutputCase{"AttributeLengthQuery", TRV_RPC_CALL_C_GetAttributeValue,
                   concat({u64(1), u64(2), u32(1), u32(CKA_VALUE), u32(0)}), CKR_OK, 9,
                   "00 00 00 01 | 00 00 00 11 01 00 00 00 09 ff ff ff ff | 00 00 00 00 00 00 00 00"},
        OutputCase{"AttributeLongerThanItsBuffer", TRV_RPC_CALL_C_GetAttributeValue,
                   concat({u64(1), u64(2), u32(1), u32(CKA_VALUE), u32(4)}), CKR_OK, 4096,
                   "00 00 00 01 | 00 00 00 11 01 00 00 10 00 ff ff ff ff | 00 00 00 00 00 00 00 00"},
        OutputCase{"AttributeSensitive", TRV_RPC_CALL_C_GetAttributeValue,
                   concat({u64(1), u64(2), u32(1), u32(CKA_VALUE), u32(4)}), CKR_ATTRIBUTE_SENSITIVE,
                   (CK_ULONG)-1, "00 00 00 01 | 00 00 00 11 00 | 00 00 00 00 00 00 00 11"}),
    [](const auto &info) { return std::string(info.param.name); });

/* A plain buffer for a template-valued attribute (not the flattened form)
 * gets the module's length query only, and the answer says the value
 * cannot be returned. */
TEST_F(Dispatch, PlainBufferForATemplateIsUnavailable)
{
    fake.reported = 48;
    ASSERT_EQ(serve(request(TRV_RPC_CALL_C_GetAttributeValue,
                            concat({u64(1), u64(2), u32(1), u32(CKA_WRAP_TEMPLATE), u32(64)}))),
              1);
    ASSERT_EQ(fake.tmpl.size(), 1u);
    EXPECT_EQ(fake.tmpl[0].pValue, nullptr) << "the module never fills in its own pointers";
    EXPECT_EQ(response_fields(), canon("00 00 00 01 | 40 00 02 11 00 | 00 00 00 00 00 00 00 11"));
}

TEST_F(Dispatch, ModuleGetsTheRebuiltMechanismParameter)
{
    NibBuffer flat;
    ASSERT_TRUE(nib_buffer_init_full(&flat, 0, nullptr));
    ASSERT_EQ(trv_mech_param_flatten(CKM_AES_GCM, &raw_gcm, sizeof(raw_gcm), &flat), CKR_OK);
    Bytes param = contents(flat);
    nib_buffer_uninit(&flat);

    ASSERT_EQ(serve(request(TRV_RPC_CALL_C_EncryptInit, concat({u64(1), u32(CKM_AES_GCM), array(param), u64(2)}))), 1);
    EXPECT_EQ(response(), canon("00 00 00 20 00 00 00 00"));
    ASSERT_EQ(fake.calls, 1);
    EXPECT_EQ(fake.mech.ulParameterLen, sizeof(CK_GCM_PARAMS));
    EXPECT_NE(fake.gcm.pIv, iv) << "the sender's pointer is not followed";
    EXPECT_EQ(fake.gcm.ulIvLen, sizeof(iv));
    EXPECT_EQ(fake.gcm.ulIvBits, 96u);
    EXPECT_EQ(fake.gcm.ulTagBits, 128u);
}

TEST_F(Dispatch, TemplateValuesReachTheModuleInPlace)
{
    ASSERT_EQ(serve(request(TRV_RPC_CALL_C_CreateObject,
                            concat({u64(1), u32(2), u32(CKA_LABEL), hex("01"), u32(3), array(text("key")),
                                    u32(CKA_TOKEN), hex("00")}))),
              1);
    EXPECT_EQ(response(), canon("00 00 00 17 00 00 00 01 75 | 00 00 00 00 00 00 00 42"));
    ASSERT_EQ(fake.tmpl.size(), 2u);
    EXPECT_EQ(fake.tmpl[0].ulValueLen, 3u);
    EXPECT_EQ(fake.tmpl[1].pValue, nullptr);
    EXPECT_EQ(fake.tmpl[1].ulValueLen, (CK_ULONG)-1);
}

/* Once answered, a request's bytes (a PIN, a key's value) are cleared and
 * its per-request memory is released, whether the module was called or
 * the call failed before; only the response waits to be sent. */
TEST_F(Dispatch, AnsweredRequestLeavesNoSecretBehind)
{
    const Bytes secret = text("s3cr3t-PIN-0042");
    struct Case {
        const char *name;
        Bytes request;
    } cases[] = {
        {"served", request(TRV_RPC_CALL_C_CreateObject,
                           concat({u64(1), u32(1), u32(CKA_VALUE), hex("01"), u32((uint32_t)secret.size()),
                                   array(secret)}))},
        {"module lacks the function", request(TRV_RPC_CALL_C_Login, concat({u64(1), u64(CKU_USER), hex("01"),
                                                                          array(secret)}))},
        {"request cut short", request(TRV_RPC_CALL_C_SetPIN, concat({u64(1), hex("01"), array(secret), hex("01")}))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(serve(c.request), 1);
        const NibBuffer &held = cs.req->buffer;
        EXPECT_EQ(std::search(held.data, held.data + held.capacity, secret.begin(), secret.end()),
                  held.data + held.capacity);
        EXPECT_EQ(cs.allocated, nullptr);
    }
}

/*
 * An allocator for a response buffer that allows `allowed` allocations and
 * refuses every later one; it releases plain heap blocks, so the message
 * record itself can go through it too.
 */
int allowed = 0;
void *limited(void *block, size_t size)
{
    if (size == 0) {
        free(block);
        return nullptr;
    }
    return allowed-- > 0 ? realloc(block, size) : nullptr;
}

TEST_F(Dispatch, ResponseWithoutMemoryEndsTheConnection)
{
    struct Case {
        const char *name;
        uint32_t capacity; // of the response buffer, which cannot grow
        const char *warning;
    } cases[] = {
        {"no room for the header", 0, "WARNING: couldn't prepare message\n"},
        /* C_CloseSession's header takes 8 bytes, the error response 12. */
        {"no room for the error response", 9, "WARNING: out of memory responding with error\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NibBuffer &b = cs.resp->buffer;
        nib_buffer_uninit(&b);
        b.allocator = limited;
        allowed = 0;
        if (c.capacity) {
            b.data = static_cast<unsigned char *>(calloc(1, c.capacity));
            b.capacity = c.capacity;
        }
        EXPECT_EQ(serve(request(TRV_RPC_CALL_C_CloseSession, u64(1))), 0);
        EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    }
}

/*
 * The client refuses mechanisms whose parameter structure holds pointers
 * but has no flattened form; a peer that speaks the protocol itself can
 * still send such a structure raw, and the daemon hands it to the module,
 * which then follows addresses the peer chose.
 */
TEST_F(Dispatch, PointerParameterWithoutFlatFormIsRefused)
{
    const CK_MECHANISM_TYPE refused[] = {CKM_PKCS5_PBKD2, CKM_TLS12_KEY_AND_MAC_DERIVE, CKM_X9_42_DH_DERIVE};
    for (CK_MECHANISM_TYPE type : refused) {
        SCOPED_TRACE(type);
        fake.calls = 0;
        Bytes raw(64, 0x10); // as a structure: pointers 0x1010101010101010
        ASSERT_EQ(serve(request(TRV_RPC_CALL_C_DeriveKey,
                                concat({u64(1), u32((uint32_t)type), array(raw), u64(2), u32(0)}))),
                  1);
        EXPECT_EQ(response(), error_response(CKR_MECHANISM_PARAM_INVALID));
        EXPECT_EQ(fake.calls, 0);
    }
}

/*
 * A length or count of 2^32 or more that a module reports for a length
 * query is cut to its low 32 bits: the client is told 5 bytes where the
 * module asked for 4 GiB + 5.  A response that cannot carry the length is
 * one that cannot be built.
 */
TEST_F(Dispatch, LengthBeyond32BitsIsNotCut)
{
    fake.reported = 0x100000005ULL;
    ASSERT_EQ(serve(request(TRV_RPC_CALL_C_Encrypt, concat({u64(1), hex("00"), u32(0)}))), 1);
    EXPECT_EQ(response(), error_response(CKR_DEVICE_MEMORY));
    ASSERT_EQ(serve(request(TRV_RPC_CALL_C_GetSlotList, concat({hex("01"), u32(0)}))), 1);
    EXPECT_EQ(response(), error_response(CKR_DEVICE_MEMORY));
    ASSERT_EQ(serve(request(TRV_RPC_CALL_C_GetAttributeValue,
                            concat({u64(1), u64(2), u32(1), u32(CKA_VALUE), u32(0)}))),
              1);
    EXPECT_EQ(response(), error_response(CKR_DEVICE_MEMORY));
}

} // namespace
