/*
 * Arguments that a faulty or hostile client can fill with things the module
 * must never see: mechanism parameters that hold pointers of the client's
 * process, attribute templates nested inside attribute values, counts and
 * capacities at and past what the daemon allocates.  Each is answered with
 * its error response and the module is not called (the test module's record
 * shows it); the connection goes on.  Capacities that the daemon accepts
 * bring back exactly what the module produced, however large the buffer
 * the client offered.  Run on the test module and on SoftHSM2.
 */
#include "test-daemon.h"
#include "request-catalogue.h"
#include "wire-session.h"

#include "trv-rpc.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace trv_wire;
using namespace trv_reliability;
using namespace trv_test;

namespace {

template <typename T> Bytes raw_bytes(const T &value)
{
    Bytes b(sizeof value);
    memcpy(b.data(), &value, sizeof value);
    return b;
}

/* Buffers of this process whose addresses a naive client would send. */
unsigned char g_iv[12], g_aad[16], g_data[16], g_point[65], g_context[8];

/* A template as a client's memory holds it: CK_ATTRIBUTE records with
 * pointers into that memory. */
Bytes raw_template()
{
    static CK_BBOOL yes = CK_TRUE;
    static CK_ULONG len = 16;
    CK_ATTRIBUTE inner[2] = {{CKA_ENCRYPT, &yes, sizeof yes}, {CKA_VALUE_LEN, &len, sizeof len}};
    return raw_bytes(inner);
}

struct Refusal {
    const char *what;
    Request request;
    uint64_t code;
};

class Parameters : public ::testing::TestWithParam<Module> {
  protected:
    Parameters() : rig_(GetParam()) {}

    void SetUp() override
    {
        std::map<std::string, std::string> env;
        if (GetParam() == Module::TestModule)
            env["TRV_TESTMOD_RECORD"] = record_path();
        rig_.start(env);
        connection_ = rig_.connect();
        session_ = std::make_unique<WireSession>(connection_);
        slot_ = session_->handshake_and_find_slot(GetParam());
        session_->open(slot_);
        session_->login();
        s_ = session_->session();
    }

    void TearDown() override
    {
        session_.reset();
        connection_.close();
        EXPECT_EQ(rig_.stop(), 0) << rig_.log_tail();
    }

    std::string record_path() const { return rig_.dir() + "/record.txt"; }

    /* How often the test module was called with `function`; 0 on SoftHSM2,
     * which keeps no record. */
    size_t module_calls(const char *function) const
    {
        size_t n = 0;
        for (const std::string &line : trv_test::split_lines(trv_test::read_text(record_path())))
            if (line.rfind(std::string(function) + " ", 0) == 0)
                ++n;
        return n;
    }

    /* Each request gets exactly the error response with its code, the
     * module never sees it, and the connection serves the next request. */
    void expect_refused(const std::vector<Refusal> &cases)
    {
        for (const Refusal &c : cases) {
            const char *function = trv_rpc_calls[c.request.call_id()].name;
            size_t calls_before = module_calls(function);
            ASSERT_TRUE(connection_.send(c.request)) << c.what << ": " << connection_.error();
            std::optional<Bytes> got = connection_.recv_frame();
            ASSERT_TRUE(got) << c.what << ": no response: " << connection_.error() << "\n" << rig_.log_tail();
            EXPECT_EQ(to_hex(*got), to_hex(error_message(c.code))) << c.what;
            EXPECT_EQ(module_calls(function), calls_before) << c.what << ": the module was called";
            std::optional<Response> next = connection_.call(Request(TRV_RPC_CALL_C_GetSessionInfo).u(s_));
            ASSERT_TRUE(next && !next->is_error()) << c.what << ": the connection did not go on";
        }
    }

    TestDaemon rig_;
    Connection connection_;
    std::unique_ptr<WireSession> session_;
    uint64_t slot_ = 0;
    uint64_t s_ = 0;
};

TEST_P(Parameters, PointerHoldingMechanismParametersSentRawAreRefused)
{
    CK_GCM_PARAMS gcm = {};
    gcm.pIv = g_iv;
    gcm.ulIvLen = sizeof g_iv;
    gcm.ulIvBits = 96;
    gcm.pAAD = g_aad;
    gcm.ulAADLen = sizeof g_aad;
    gcm.ulTagBits = 128;
    CK_CCM_PARAMS ccm = {32, g_iv, sizeof g_iv, g_aad, sizeof g_aad, 16};
    CK_RSA_PKCS_OAEP_PARAMS oaep = {};
    oaep.hashAlg = CKM_SHA256;
    oaep.mgf = CKG_MGF1_SHA256;
    oaep.source = CKZ_DATA_SPECIFIED;
    oaep.pSourceData = g_data;
    oaep.ulSourceDataLen = sizeof g_data;
    CK_ECDH1_DERIVE_PARAMS ecdh = {};
    ecdh.kdf = CKD_NULL;
    ecdh.pPublicData = g_point;
    ecdh.ulPublicDataLen = sizeof g_point;
    CK_KEY_DERIVATION_STRING_DATA string_data = {};
    string_data.pData = g_data;
    string_data.ulLen = sizeof g_data;
    CK_EDDSA_PARAMS eddsa;
    memset(&eddsa, 0, sizeof eddsa);
    eddsa.pContextData = g_context;
    eddsa.ulContextDataLen = sizeof g_context;
    const Bytes opaque = repeat(0x5a, 96); /* a structure with no flattened form */

    const uint64_t key = 1;
    const uint64_t bad = CKR_MECHANISM_PARAM_INVALID;
    expect_refused({
        {"AES-GCM", Request(TRV_RPC_CALL_C_EncryptInit).u(s_).M(CKM_AES_GCM, raw_bytes(gcm)).u(key), bad},
        {"AES-CCM", Request(TRV_RPC_CALL_C_DecryptInit).u(s_).M(CKM_AES_CCM, raw_bytes(ccm)).u(key), bad},
        {"RSA-OAEP", Request(TRV_RPC_CALL_C_EncryptInit).u(s_).M(CKM_RSA_PKCS_OAEP, raw_bytes(oaep)).u(key), bad},
        {"ECDH1", Request(TRV_RPC_CALL_C_DeriveKey).u(s_).M(CKM_ECDH1_DERIVE, raw_bytes(ecdh)).u(key).aA({}), bad},
        {"base and data", Request(TRV_RPC_CALL_C_DeriveKey).u(s_).M(CKM_CONCATENATE_BASE_AND_DATA, raw_bytes(string_data)).u(key).aA({}), bad},
        {"EdDSA", Request(TRV_RPC_CALL_C_SignInit).u(s_).M(CKM_EDDSA, raw_bytes(eddsa)).u(key), bad},
        {"TLS PRF", Request(TRV_RPC_CALL_C_DeriveKey).u(s_).M(CKM_TLS_PRF, opaque).u(key).aA({}), bad},
        {"PBKDF2", Request(TRV_RPC_CALL_C_GenerateKey).u(s_).M(CKM_PKCS5_PBKD2, opaque).aA({}), bad},
    });
}

TEST_P(Parameters, NestedTemplatesInAttributeValuesAreRefused)
{
    const Attribute wrap = Attribute::value(CKA_WRAP_TEMPLATE, raw_template());
    const Attribute unwrap = Attribute::value(CKA_UNWRAP_TEMPLATE, raw_template());
    const Attribute derive = Attribute::value(CKA_DERIVE_TEMPLATE, raw_template());
    const Attribute declared_only = Attribute::no_data(CKA_WRAP_TEMPLATE, 48);
    const Attribute secret = Attribute::ulong_value(CKA_CLASS, CKO_SECRET_KEY);
    const Attribute length = Attribute::ulong_value(CKA_VALUE_LEN, 16);
    const uint64_t bad = CKR_ATTRIBUTE_VALUE_INVALID;
    expect_refused({
        {"create", Request(TRV_RPC_CALL_C_CreateObject).u(s_).aA({secret, wrap}), bad},
        {"create, length without bytes", Request(TRV_RPC_CALL_C_CreateObject).u(s_).aA({secret, declared_only}), bad},
        {"copy", Request(TRV_RPC_CALL_C_CopyObject).u(s_).u(1).aA({derive}), bad},
        {"set", Request(TRV_RPC_CALL_C_SetAttributeValue).u(s_).u(1).aA({unwrap}), bad},
        {"find", Request(TRV_RPC_CALL_C_FindObjectsInit).u(s_).aA({wrap}), bad},
        {"generate", Request(TRV_RPC_CALL_C_GenerateKey).u(s_).M(CKM_AES_KEY_GEN).aA({length, unwrap}), bad},
        {"generate pair",
         Request(TRV_RPC_CALL_C_GenerateKeyPair).u(s_).M(CKM_EC_KEY_PAIR_GEN).aA({Attribute::value(CKA_EC_PARAMS, kP256)}).aA({derive}),
         bad},
        {"unwrap", Request(TRV_RPC_CALL_C_UnwrapKey).u(s_).M(CKM_AES_KEY_WRAP).u(1).ay(repeat(1, 24)).aA({wrap}), bad},
        {"derive", Request(TRV_RPC_CALL_C_DeriveKey).u(s_).M(CKM_SHA256_KEY_DERIVATION).u(1).aA({derive}), bad},
    });
}

TEST_P(Parameters, AbsurdCountsAndCapacitiesAreRefused)
{
    /* The daemon allocates at most 2147483647 bytes for one argument
     * (0x31); a count that fits that but not the request's bytes is a
     * request cut short (0x30).  A CK_ATTRIBUTE takes 24 bytes, a CK_ULONG
     * 8. */
    const uint64_t memory = CKR_DEVICE_MEMORY;
    const uint64_t cut = CKR_DEVICE_ERROR;
    const Bytes one_entry = concat({be32(CKA_LABEL), be32(16)});
    const Bytes one_attribute = concat({be32(CKA_LABEL), from_hex("00")});
    auto get = [&](const Bytes &fa) { return Request(TRV_RPC_CALL_C_GetAttributeValue).u(s_).u(1).raw(fa); };
    auto create = [&](const Bytes &aa) { return Request(TRV_RPC_CALL_C_CreateObject).u(s_).raw(aa); };
    expect_refused({
        {"fA count 0xfffffffe", get(concat({be32(0xfffffffe), one_entry})), memory},
        {"fA count 0x05555556", get(concat({be32(0x05555556), one_entry})), memory},
        {"fA count 0x05555555", get(concat({be32(0x05555555), one_entry})), cut},
        {"fA count 3, two entries", get(concat({be32(3), one_entry, one_entry})), cut},
        {"fA value 0xffffffff", get(concat({be32(1), be32(CKA_LABEL), be32(0xffffffff)})), memory},
        {"fA value 0x80000000", get(concat({be32(1), be32(CKA_LABEL), be32(0x80000000)})), memory},
        {"aA count 0xfffffffe", create(concat({be32(0xfffffffe), one_attribute})), memory},
        {"aA count 0x05555556", create(concat({be32(0x05555556), one_attribute})), memory},
        {"aA count 0x05555555", create(concat({be32(0x05555555), one_attribute})), cut},
        {"aA count 2, one attribute", create(concat({be32(2), one_attribute})), cut},
        {"aA second template", Request(TRV_RPC_CALL_C_GenerateKeyPair).u(s_).M(CKM_EC_KEY_PAIR_GEN).aA({}).raw(be32(0xfffffffe)), memory},
        {"fu slot list 0xffffffff", Request(TRV_RPC_CALL_C_GetSlotList).y(CK_TRUE).fu(0xffffffff), memory},
        {"fu slot list 0x10000000", Request(TRV_RPC_CALL_C_GetSlotList).y(CK_TRUE).fu(0x10000000), memory},
        {"fu mechanisms 0xffffffff", Request(TRV_RPC_CALL_C_GetMechanismList).u(slot_).fu(0xffffffff), memory},
        {"fu handles 0x10000000", Request(TRV_RPC_CALL_C_FindObjects).u(s_).fu(0x10000000), memory},
        {"fy random 0xffffffff", Request(TRV_RPC_CALL_C_GenerateRandom).u(s_).fy(0xffffffff), memory},
        {"fy random 0x80000000", Request(TRV_RPC_CALL_C_GenerateRandom).u(s_).fy(0x80000000), memory},
        {"fy signature 0x80000000", Request(TRV_RPC_CALL_C_Sign).u(s_).ay(repeat(7, 32)).fy(0x80000000), memory},
        {"fy wrapped key 0xffffffff", Request(TRV_RPC_CALL_C_WrapKey).u(s_).M(CKM_AES_KEY_WRAP).u(1).u(2).fy(0xffffffff), memory},
    });
}

TEST_P(Parameters, LargeCapacitiesBringBackOnlyWhatTheModuleProduced)
{
    const uint32_t kLarge = 1u << 20;
    const uint32_t kLabel = 1u << 16;
    WireSession &calls = *session_;

    calls.ok(Request(TRV_RPC_CALL_C_DigestInit).u(s_).M(CKM_SHA256));
    ByteArrayOut digest = calls.ok(Request(TRV_RPC_CALL_C_Digest).u(s_).ay(text_bytes("abc")).fy(kLarge)).ay();
    EXPECT_TRUE(digest.has_data);
    EXPECT_EQ(digest.length, 32u);
    EXPECT_EQ(digest.data.size(), 32u);

    UlongArrayOut slots = calls.ok(Request(TRV_RPC_CALL_C_GetSlotList).y(CK_TRUE).fu(kLarge)).au();
    EXPECT_TRUE(slots.has_data);
    EXPECT_GE(slots.count, 1u);
    EXPECT_EQ(slots.values.size(), slots.count);

    /* A key of the session's own, whose label and wrap template are read
     * into buffers much larger than they are. */
    uint64_t key = calls
                       .ok(Request(TRV_RPC_CALL_C_GenerateKey)
                               .u(s_)
                               .M(CKM_AES_KEY_GEN)
                               .aA({Attribute::ulong_value(CKA_VALUE_LEN, 16), Attribute::value(CKA_LABEL, text_bytes("rel-aes")),
                                    Attribute::value(CKA_TOKEN, {CK_FALSE})}))
                       .u();
    Response attrs = calls.ok(
        Request(TRV_RPC_CALL_C_GetAttributeValue).u(s_).u(key).fA({{CKA_LABEL, kLabel}, {CKA_WRAP_TEMPLATE, kLabel}}));
    std::vector<AttributeOut> out = attrs.aA();
    attrs.u();
    ASSERT_EQ(out.size(), 2u) << to_hex(attrs.bytes());
    ASSERT_TRUE(out[0].data) << to_hex(attrs.bytes());
    EXPECT_EQ(out[0].data->size(), out[0].length);
    EXPECT_LT(out[0].length, kLabel);
    if (GetParam() == Module::SoftHsm) {
        EXPECT_EQ(*out[0].data, text_bytes("rel-aes"));
    }
    /* A nested template's value would carry the module's pointers: the
     * module is asked for its length only, and no value bytes travel. */
    EXPECT_FALSE(out[1].data) << to_hex(attrs.bytes());
    EXPECT_TRUE(attrs.at_end()) << to_hex(attrs.bytes());
}

/*
 * Output buffers are as large as a client asks, up to 2 GiB each: a request
 * of a few dozen bytes asking for three 512 MiB attribute buffers must cost
 * the daemon only the memory the module writes, or a few such requests
 * would exhaust it.
 */
TEST_P(Parameters, HugeOutputBuffersCostOnlyWhatTheModuleWrites)
{
    if (kSanitized)
        GTEST_SKIP() << "a sanitizer's allocator makes memory figures meaningless";
    const uint32_t kHuge = 512u << 20;
    long before = status_number(rig_.pid(), "VmHWM");
    ASSERT_GT(before, 0);
    /* Object 1 may not exist: the buffers are made before the module is
     * asked, so an error response shows the same. */
    ASSERT_TRUE(connection_.call(Request(TRV_RPC_CALL_C_GetAttributeValue)
                                     .u(s_)
                                     .u(1)
                                     .fA({{CKA_LABEL, kHuge}, {CKA_LABEL, kHuge}, {CKA_LABEL, kHuge}})))
        << connection_.error();
    ASSERT_TRUE(connection_.call(Request(TRV_RPC_CALL_C_GetSessionInfo).u(s_))) << connection_.error();
    EXPECT_LT(status_number(rig_.pid(), "VmHWM") - before, 64 * 1024) << "peak resident memory grew by more than 64 MB";
}

INSTANTIATE_TEST_SUITE_P(Modules, Parameters, ::testing::Values(Module::TestModule, Module::SoftHsm),
                         ::testing::PrintToStringParamName());

} // namespace
