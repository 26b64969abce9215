/* The client module against the daemon serving the test module, whose
 * record shows exactly what reached the module. */
#include "client-rig.h"

#include <chrono>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace client_rig;

namespace {

class ClientOnTestModule : public ::testing::Test {
protected:
    CK_FUNCTION_LIST_PTR p11 = client();
    TempDir work;
    std::unique_ptr<TestDaemon> daemon;

    void start(Env env = {}, Transport transport = Transport::Unix)
    {
        env["TRV_TESTMOD_RECORD"] = work.path() + "/record";
        daemon.reset(new TestDaemon(TRV_TESTMOD_PATH, env, transport));
        daemon->start();
        point_client_at(daemon->client_address().c_str());
    }
    void start_initialized(Env env = {}, Transport transport = Transport::Unix)
    {
        start(env, transport);
        ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    }
    CK_SESSION_HANDLE open(CK_SLOT_ID slot = 1)
    {
        CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
        EXPECT_EQ(p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
        return h;
    }
    std::string record() const { return read_text(work.path() + "/record"); }
    std::vector<std::string> record_lines(const std::string &function) const
    {
        std::vector<std::string> out;
        for (const std::string &line : split_lines(record()))
            if (line.compare(0, function.size() + 1, function + " ") == 0)
                out.push_back(line);
        return out;
    }
    void TearDown() override
    {
        p11->C_Finalize(nullptr);
        point_client_at(nullptr);
        daemon.reset();
    }
};

TEST_F(ClientOnTestModule, InitializeChecksItsArgument)
{
    start();
    auto create = [](CK_VOID_PTR_PTR) -> CK_RV { return CKR_OK; };
    auto other = [](CK_VOID_PTR) -> CK_RV { return CKR_OK; };
    int reserved;
    struct Case {
        const char *name;
        CK_C_INITIALIZE_ARGS args;
        CK_RV expected;
    };
    const Case cases[] = {
        {"reserved set", {nullptr, nullptr, nullptr, nullptr, 0, &reserved}, CKR_ARGUMENTS_BAD},
        {"two of four mutex functions", {create, other, nullptr, nullptr, 0, nullptr}, CKR_ARGUMENTS_BAD},
        {"three of four mutex functions", {create, other, other, nullptr, CKF_OS_LOCKING_OK, nullptr},
         CKR_ARGUMENTS_BAD},
        {"all mutex functions", {create, other, other, other, 0, nullptr}, CKR_OK},
        {"all mutex functions, OS locking", {create, other, other, other, CKF_OS_LOCKING_OK, nullptr}, CKR_OK},
        {"OS locking", {nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr}, CKR_OK},
        {"no flags", {nullptr, nullptr, nullptr, nullptr, 0, nullptr}, CKR_OK},
    };
    for (const Case &c : cases) {
        CK_C_INITIALIZE_ARGS args = c.args;
        EXPECT_EQ(p11->C_Initialize(&args), c.expected) << c.name;
        if (c.expected == CKR_OK) {
            EXPECT_EQ(p11->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED) << c.name;
            EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK) << c.name;
        }
    }
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    int junk;
    EXPECT_EQ(p11->C_Finalize(&junk), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(p11->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    /* The module itself is initialised by the daemon alone (by each worker,
     * with the daemon's arguments), never with the application's. */
    for (const std::string &line : record_lines("C_Initialize"))
        EXPECT_NE(line.find("flags=0x2;create=null"), std::string::npos) << record();
}

/* One output of the two-call convention: a buffer of `elem`-byte entries
 * and its length, in entries. */
using OutputCall = std::function<CK_RV(CK_FUNCTION_LIST_PTR, CK_SESSION_HANDLE, void *, CK_ULONG *)>;

struct OutputCase {
    const char *name;
    size_t elem;
    CK_ULONG natural; /* what the test module gives */
    OutputCall call;
};

CK_BYTE kInput[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

std::vector<OutputCase> output_cases()
{
    return {
        {"C_GetSlotList", sizeof(CK_SLOT_ID), 3,
         [](CK_FUNCTION_LIST_PTR p, CK_SESSION_HANDLE, void *b, CK_ULONG *n) {
             return p->C_GetSlotList(CK_TRUE, static_cast<CK_SLOT_ID *>(b), n);
         }},
        {"C_GetMechanismList", sizeof(CK_MECHANISM_TYPE), 4,
         [](CK_FUNCTION_LIST_PTR p, CK_SESSION_HANDLE, void *b, CK_ULONG *n) {
             return p->C_GetMechanismList(1, static_cast<CK_MECHANISM_TYPE *>(b), n);
         }},
        {"C_Sign", 1, 64,
         [](CK_FUNCTION_LIST_PTR p, CK_SESSION_HANDLE s, void *b, CK_ULONG *n) {
             return p->C_Sign(s, kInput, sizeof(kInput), static_cast<CK_BYTE *>(b), n);
         }},
        {"C_Encrypt", 1, sizeof(kInput),
         [](CK_FUNCTION_LIST_PTR p, CK_SESSION_HANDLE s, void *b, CK_ULONG *n) {
             return p->C_Encrypt(s, kInput, sizeof(kInput), static_cast<CK_BYTE *>(b), n);
         }},
        {"C_DigestFinal", 1, 32,
         [](CK_FUNCTION_LIST_PTR p, CK_SESSION_HANDLE s, void *b, CK_ULONG *n) {
             return p->C_DigestFinal(s, static_cast<CK_BYTE *>(b), n);
         }},
        {"C_GetOperationState", 1, 16,
         [](CK_FUNCTION_LIST_PTR p, CK_SESSION_HANDLE s, void *b, CK_ULONG *n) {
             return p->C_GetOperationState(s, static_cast<CK_BYTE *>(b), n);
         }},
        {"C_WrapKey", 1, 40,
         [](CK_FUNCTION_LIST_PTR p, CK_SESSION_HANDLE s, void *b, CK_ULONG *n) {
             CK_MECHANISM mech{CKM_AES_KEY_WRAP, nullptr, 0};
             return p->C_WrapKey(s, &mech, 7, 8, static_cast<CK_BYTE *>(b), n);
         }},
    };
}

const unsigned char kGuard = 0xEE;

/* A buffer with guard bytes after the room it offers. */
struct Guarded {
    std::vector<unsigned char> bytes;
    size_t room;
    Guarded(size_t room_bytes) : bytes(room_bytes + 16, kGuard), room(room_bytes) {}
    void *data() { return bytes.data(); }
    bool guard_intact() const
    {
        for (size_t i = room; i < bytes.size(); ++i)
            if (bytes[i] != kGuard)
                return false;
        return true;
    }
};

TEST_F(ClientOnTestModule, OutputsFollowTheLengthConvention)
{
    start_initialized({{"TRV_TESTMOD_SLOTS", "1,2,3"}});
    CK_SESSION_HANDLE s = open();
    for (const OutputCase &c : output_cases()) {
        CK_ULONG n = 12345;
        EXPECT_EQ(c.call(p11, s, nullptr, &n), CKR_OK) << c.name << " length query";
        EXPECT_EQ(n, c.natural) << c.name << " length query";

        Guarded small((c.natural - 1) * c.elem);
        n = c.natural - 1;
        EXPECT_EQ(c.call(p11, s, small.data(), &n), CKR_BUFFER_TOO_SMALL) << c.name << " too small";
        EXPECT_EQ(n, c.natural) << c.name << " too small";
        EXPECT_TRUE(small.guard_intact()) << c.name << " too small";

        for (CK_ULONG room : {c.natural, c.natural + 5}) {
            Guarded fit(room * c.elem);
            n = room;
            EXPECT_EQ(c.call(p11, s, fit.data(), &n), CKR_OK) << c.name << " room " << room;
            EXPECT_EQ(n, c.natural) << c.name << " room " << room;
            EXPECT_TRUE(fit.guard_intact()) << c.name << " room " << room;
        }
        /* A real buffer without room: the module hears a length query and
         * the application CKR_BUFFER_TOO_SMALL, as from the module itself. */
        Guarded none(0);
        n = 0;
        EXPECT_EQ(c.call(p11, s, none.data(), &n), CKR_BUFFER_TOO_SMALL) << c.name << " no room";
        EXPECT_EQ(n, c.natural) << c.name << " no room";
        EXPECT_TRUE(none.guard_intact()) << c.name << " no room";
    }
    CK_BYTE out[64];
    CK_ULONG n = sizeof(out);
    ASSERT_EQ(p11->C_Encrypt(s, kInput, sizeof(kInput), out, &n), CKR_OK);
    EXPECT_EQ(std::vector<CK_BYTE>(out, out + n), std::vector<CK_BYTE>(kInput, kInput + sizeof(kInput)));
    /* What the module was offered: the application's sizes, 0 for none. */
    std::vector<std::string> signs = record_lines("C_Sign");
    ASSERT_GE(signs.size(), 4u);
    EXPECT_NE(signs[0].find("out=null:0"), std::string::npos) << signs[0];
    EXPECT_NE(signs[1].find("out=buf:63"), std::string::npos) << signs[1];
    EXPECT_NE(signs[2].find("out=buf:64"), std::string::npos) << signs[2];
}

/* C_GenerateRandom's count travels by value: the answer fills exactly the
 * bytes asked for, a count of 0 with a buffer still reaches the module
 * with a buffer, and a count beyond one request's piece goes in pieces. */
TEST_F(ClientOnTestModule, RandomBytesAreExactlyTheCountAskedFor)
{
    start_initialized({{"TRV_TESTMOD_FILL", "0x5c"}});
    CK_SESSION_HANDLE s = open();
    const CK_ULONG piece = 1UL << 24;
    for (CK_ULONG count : {CK_ULONG(0), CK_ULONG(16), piece + 5}) {
        Guarded out(count);
        EXPECT_EQ(p11->C_GenerateRandom(s, static_cast<CK_BYTE *>(out.data()), count), CKR_OK) << count;
        EXPECT_TRUE(out.guard_intact()) << count;
        size_t filled = 0;
        while (filled < count && out.bytes[filled] == 0x5c)
            ++filled;
        EXPECT_EQ(filled, count);
    }
    std::vector<std::string> lines = record_lines("C_GenerateRandom");
    ASSERT_EQ(lines.size(), 4u) << record();
    const std::string offered[] = {"out=buf:1", "out=buf:16", "out=buf:" + std::to_string(piece), "out=buf:5"};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(lines[i].substr(lines[i].rfind(' ') + 1), offered[i]) << lines[i];
}

/* A faulty module that claims more output than the buffer holds: the
 * client neither reports success nor writes past the buffer. */
TEST_F(ClientOnTestModule, OverstatedOutputIsNeverASuccessNorAnOverflow)
{
    start_initialized({{"TRV_TESTMOD_OVERSTATE", "C_Sign,C_GetSlotList,C_FindObjects,C_GetAttributeValue"},
                       {"TRV_TESTMOD_OUTLEN", "C_Sign=100,C_GetSlotList=6,C_FindObjects=9,C_GetAttributeValue=10"}});
    CK_SESSION_HANDLE s = open();

    Guarded sig(64);
    CK_ULONG n = 64;
    EXPECT_NE(p11->C_Sign(s, kInput, sizeof(kInput), static_cast<CK_BYTE *>(sig.data()), &n), CKR_OK);
    EXPECT_TRUE(sig.guard_intact());

    Guarded slots(2 * sizeof(CK_SLOT_ID));
    n = 2;
    EXPECT_NE(p11->C_GetSlotList(CK_FALSE, static_cast<CK_SLOT_ID *>(slots.data()), &n), CKR_OK);
    EXPECT_TRUE(slots.guard_intact());

    ASSERT_EQ(p11->C_FindObjectsInit(s, nullptr, 0), CKR_OK);
    Guarded found(3 * sizeof(CK_OBJECT_HANDLE));
    n = 0;
    EXPECT_NE(p11->C_FindObjects(s, static_cast<CK_OBJECT_HANDLE *>(found.data()), 3, &n), CKR_OK);
    EXPECT_TRUE(found.guard_intact());

    Guarded label(4);
    CK_ATTRIBUTE attr{CKA_LABEL, label.data(), 4};
    EXPECT_EQ(p11->C_GetAttributeValue(s, 100, &attr, 1), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(attr.ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_TRUE(label.guard_intact());
}

TEST_F(ClientOnTestModule, FindObjectsHandsOutAtMostTheRoomGiven)
{
    start_initialized({{"TRV_TESTMOD_OUTLEN", "C_FindObjects=5"}});
    CK_SESSION_HANDLE s = open();
    ASSERT_EQ(p11->C_FindObjectsInit(s, nullptr, 0), CKR_OK);
    const CK_ULONG expected[] = {3, 2, 0};
    for (CK_ULONG want : expected) {
        Guarded handles(3 * sizeof(CK_OBJECT_HANDLE));
        CK_ULONG n = 99;
        EXPECT_EQ(p11->C_FindObjects(s, static_cast<CK_OBJECT_HANDLE *>(handles.data()), 3, &n), CKR_OK);
        EXPECT_EQ(n, want);
        EXPECT_TRUE(handles.guard_intact());
    }
    EXPECT_EQ(p11->C_FindObjectsFinal(s), CKR_OK);
}

TEST_F(ClientOnTestModule, AttributeValuesFollowTheirConventions)
{
    start_initialized({{"TRV_TESTMOD_ATTR_VALUES", "0x3=616263"}, {"TRV_TESTMOD_SENSITIVE", "0x11"}});
    CK_SESSION_HANDLE s = open();
    struct Case {
        const char *name;
        CK_ULONG room; /* 0 with a null value: a length query */
        bool buffer;
        CK_RV rv;
        CK_ULONG len;
    };
    const Case cases[] = {
        {"length query", 0, false, CKR_OK, 3},
        {"too small", 2, true, CKR_BUFFER_TOO_SMALL, CK_UNAVAILABLE_INFORMATION},
        {"no room in a real buffer", 0, true, CKR_BUFFER_TOO_SMALL, CK_UNAVAILABLE_INFORMATION},
        {"exact", 3, true, CKR_OK, 3},
        {"larger", 10, true, CKR_OK, 3},
    };
    for (const Case &c : cases) {
        Guarded value(c.room);
        CK_ATTRIBUTE attr{CKA_LABEL, c.buffer ? value.data() : nullptr, c.room};
        EXPECT_EQ(p11->C_GetAttributeValue(s, 100, &attr, 1), c.rv) << c.name;
        EXPECT_EQ(attr.ulValueLen, c.len) << c.name;
        EXPECT_TRUE(value.guard_intact()) << c.name;
        if (c.rv == CKR_OK && c.buffer) {
            EXPECT_EQ(memcmp(value.data(), "abc", 3), 0) << c.name;
        }
    }
    /* A sensitive value next to a readable one: the readable one is
     * filled, the other is unavailable, the call says why. */
    CK_BYTE label[8], secret[8];
    CK_ATTRIBUTE both[] = {{CKA_LABEL, label, sizeof(label)}, {CKA_VALUE, secret, sizeof(secret)}};
    EXPECT_EQ(p11->C_GetAttributeValue(s, 100, both, 2), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(both[0].ulValueLen, 3u);
    EXPECT_EQ(both[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
}

/* What cannot travel faithfully is refused before anything is sent. */
TEST_F(ClientOnTestModule, PointerHoldingArgumentsWithoutAFormAreRefused)
{
    start_initialized();
    CK_SESSION_HANDLE s = open();
    /* The system header lacks these structures; the refusal goes by the
     * mechanism type, so bytes of about their size stand in for them. */
    unsigned char pbkd2[9 * sizeof(void *)] = {0};
    CK_MECHANISM pbkd2_mech{CKM_PKCS5_PBKD2, pbkd2, sizeof(pbkd2)};
    unsigned char tls[4 * sizeof(void *)] = {0};
    CK_MECHANISM tls_mech{CKM_TLS_MASTER_KEY_DERIVE, tls, sizeof(tls)};
    CK_OBJECT_HANDLE h;
    struct Case {
        const char *name;
        const char *function;
        std::function<CK_RV()> call;
        CK_RV expected;
    };
    const Case cases[] = {
        {"PBKD2 key generation", "C_GenerateKey",
         [&] { return p11->C_GenerateKey(s, &pbkd2_mech, nullptr, 0, &h); }, CKR_MECHANISM_PARAM_INVALID},
        {"TLS master key derivation", "C_DeriveKey",
         [&] { return p11->C_DeriveKey(s, &tls_mech, 5, nullptr, 0, &h); }, CKR_MECHANISM_PARAM_INVALID},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.call(), c.expected) << c.name;
        EXPECT_TRUE(record_lines(c.function).empty()) << c.name << ": " << record();
    }
    /* The connection is still in step after the refusals. */
    CK_INFO info;
    EXPECT_EQ(p11->C_GetInfo(&info), CKR_OK);
}

/* A template inside a template reaches the module as an array of its own,
 * in every call that takes a template. */
/* Every call that takes a template, each called with the template at `t`
 * and `n` entries (both may change between calls); `fields` are the
 * record's fields that show what the module received. */
struct TemplateCall {
    const char *function;
    std::function<CK_RV()> call;
    std::vector<std::string> fields;
};

struct TemplateCalls {
    CK_MECHANISM aes{CKM_AES_KEY_GEN, nullptr, 0};
    CK_MECHANISM wrap{CKM_AES_KEY_WRAP, nullptr, 0};
    CK_MECHANISM ec{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_MECHANISM derive{CKM_SHA256_KEY_DERIVATION, nullptr, 0};
    CK_BYTE wrapped[16] = {};
    CK_OBJECT_HANDLE h = 0, h2 = 0;

    std::vector<TemplateCall> of(CK_FUNCTION_LIST_PTR p11, CK_SESSION_HANDLE s, CK_ATTRIBUTE_PTR &t, CK_ULONG &n)
    {
        return {
            {"C_CreateObject", [&, p11, s] { return p11->C_CreateObject(s, t, n, &h); }, {"tmpl"}},
            {"C_CopyObject", [&, p11, s] { return p11->C_CopyObject(s, 100, t, n, &h); }, {"tmpl"}},
            {"C_SetAttributeValue", [&, p11, s] { return p11->C_SetAttributeValue(s, 100, t, n); }, {"tmpl"}},
            {"C_FindObjectsInit", [&, p11, s] {
                 CK_RV rv = p11->C_FindObjectsInit(s, t, n);
                 if (rv == CKR_OK)
                     p11->C_FindObjectsFinal(s);
                 return rv;
             }, {"tmpl"}},
            {"C_GenerateKey", [&, p11, s] { return p11->C_GenerateKey(s, &aes, t, n, &h); }, {"tmpl"}},
            {"C_GenerateKeyPair", [&, p11, s] { return p11->C_GenerateKeyPair(s, &ec, t, n, t, n, &h, &h2); },
             {"public", "private"}},
            {"C_UnwrapKey", [&, p11, s] { return p11->C_UnwrapKey(s, &wrap, 7, wrapped, sizeof(wrapped), t, n, &h); },
             {"tmpl"}},
            {"C_DeriveKey", [&, p11, s] { return p11->C_DeriveKey(s, &derive, 7, t, n, &h); }, {"tmpl"}},
        };
    }
};

TEST_F(ClientOnTestModule, TemplateAttributesReachTheModule)
{
    start_initialized();
    CK_SESSION_HANDLE s = open();
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE deeper[] = {{CKA_LABEL, const_cast<char *>("in"), 2}};
    CK_ATTRIBUTE inner[] = {{CKA_ENCRYPT, &yes, sizeof(yes)}, {CKA_DERIVE_TEMPLATE, deeper, sizeof(deeper)}};
    CK_ATTRIBUTE tmpl[] = {{CKA_WRAP_TEMPLATE, inner, sizeof(inner)}};
    const std::string seen = "1{0x40000211=tmpl:2{0x104=len:1:01;0x40000213=tmpl:1{0x3=len:2:696e}}}";
    CK_ATTRIBUTE_PTR t = tmpl;
    CK_ULONG n = 1;
    TemplateCalls calls;
    for (const TemplateCall &c : calls.of(p11, s, t, n)) {
        SCOPED_TRACE(c.function);
        EXPECT_EQ(c.call(), CKR_OK);
        std::vector<std::string> lines = record_lines(c.function);
        ASSERT_FALSE(lines.empty()) << record();
        for (const std::string &field : c.fields)
            EXPECT_NE(lines.back().find(" " + field + "=" + seen), std::string::npos) << lines.back();
    }
    /* A template nested deeper than the wire carries is refused whole. */
    CK_OBJECT_HANDLE h;
    CK_ATTRIBUTE level3[] = {{CKA_WRAP_TEMPLATE, tmpl, sizeof(tmpl)}};
    CK_ATTRIBUTE level4[] = {{CKA_WRAP_TEMPLATE, level3, sizeof(level3)}};
    EXPECT_EQ(p11->C_CreateObject(s, level4, 1, &h), CKR_ATTRIBUTE_VALUE_INVALID);
}

/* A null template and an empty one are different arguments: a module
 * that checks them answers CKR_ARGUMENTS_BAD for null.  Each call that
 * takes a template passes on the one the application gave. */
TEST_F(ClientOnTestModule, NullAndEmptyTemplatesReachTheModuleAsGiven)
{
    start_initialized();
    CK_SESSION_HANDLE s = open();
    CK_ATTRIBUTE empty[1] = {};
    CK_ATTRIBUTE_PTR t = nullptr;
    CK_ULONG n = 0;
    TemplateCalls calls;
    std::vector<TemplateCall> cases = calls.of(p11, s, t, n);
    cases.push_back({"C_GetAttributeValue", [&] { return p11->C_GetAttributeValue(s, 100, t, n); }, {"tmpl"}});
    for (const TemplateCall &c : cases) {
        for (CK_ATTRIBUTE_PTR given : {(CK_ATTRIBUTE_PTR) nullptr, empty}) {
            SCOPED_TRACE(std::string(c.function) + (given ? " with an empty template" : " with a null template"));
            t = given;
            EXPECT_EQ(c.call(), CKR_OK);
            std::vector<std::string> lines = record_lines(c.function);
            ASSERT_FALSE(lines.empty()) << record();
            for (const std::string &field : c.fields)
                EXPECT_NE(lines.back().find(" " + field + "=" + (given ? "0{}" : "null:0")), std::string::npos)
                    << lines.back();
        }
    }
    /* A null template with entries is the application's mistake. */
    CK_OBJECT_HANDLE h;
    EXPECT_EQ(p11->C_CreateObject(s, nullptr, 1, &h), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_GetAttributeValue(s, 100, nullptr, 1), CKR_ARGUMENTS_BAD);
}

/* The test module's template-valued attributes hold {CKA_TOKEN,
 * CKA_VALUE_LEN}: read back with the standard's conventions at each level. */
TEST_F(ClientOnTestModule, TemplateAttributesAreReadBack)
{
    start_initialized();
    CK_SESSION_HANDLE s = open();
    CK_ATTRIBUTE query[] = {{CKA_UNWRAP_TEMPLATE, nullptr, 12345}};
    ASSERT_EQ(p11->C_GetAttributeValue(s, 100, query, 1), CKR_OK);
    EXPECT_EQ(query[0].ulValueLen, 2 * sizeof(CK_ATTRIBUTE));

    unsigned char token[8], length[8];
    CK_ATTRIBUTE entries[2] = {{0, token, sizeof(token)}, {0, nullptr, 0}};
    CK_ATTRIBUTE read[] = {{CKA_UNWRAP_TEMPLATE, entries, sizeof(entries)}};
    ASSERT_EQ(p11->C_GetAttributeValue(s, 100, read, 1), CKR_OK);
    EXPECT_EQ(read[0].ulValueLen, sizeof(entries));
    EXPECT_EQ(entries[0].type, (CK_ATTRIBUTE_TYPE)CKA_TOKEN);
    EXPECT_EQ(entries[0].ulValueLen, 8u);
    EXPECT_EQ(token[0], 0xa5);
    EXPECT_EQ(entries[1].type, (CK_ATTRIBUTE_TYPE)CKA_VALUE_LEN);
    EXPECT_EQ(entries[1].ulValueLen, 8u) << "a length query inside the template";

    CK_ATTRIBUTE small_inner[2] = {{0, token, 4}, {0, length, sizeof(length)}};
    CK_ATTRIBUTE small[] = {{CKA_UNWRAP_TEMPLATE, small_inner, sizeof(small_inner)}};
    EXPECT_EQ(p11->C_GetAttributeValue(s, 100, small, 1), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small_inner[0].ulValueLen, CK_UNAVAILABLE_INFORMATION) << "an entry's buffer too small";
    EXPECT_EQ(small_inner[1].ulValueLen, 8u);

    CK_ATTRIBUTE one[1] = {{0, nullptr, 0}};
    CK_ATTRIBUTE too_few[] = {{CKA_UNWRAP_TEMPLATE, one, sizeof(one)}};
    EXPECT_EQ(p11->C_GetAttributeValue(s, 100, too_few, 1), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(too_few[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
}

TEST_F(ClientOnTestModule, PointerHoldingParametersTravelFlattened)
{
    start_initialized();
    CK_SESSION_HANDLE s = open();
    CK_BYTE iv[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    CK_BYTE aad[3] = {0xaa, 0xbb, 0xcc};
    CK_GCM_PARAMS gcm{iv, sizeof(iv), 96, aad, sizeof(aad), 128};
    CK_MECHANISM mech{CKM_AES_GCM, &gcm, sizeof(gcm)};
    ASSERT_EQ(p11->C_EncryptInit(s, &mech, 7), CKR_OK);
    std::vector<std::string> lines = record_lines("C_EncryptInit");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("gcm{iv=len:12:0102030405060708090a0b0c;ivbits=96;aad=len:3:aabbcc;tagbits=128}"),
              std::string::npos)
        << lines[0];
    /* A wrong structure size is refused, not sent. */
    mech.ulParameterLen = sizeof(gcm) - 1;
    EXPECT_EQ(p11->C_EncryptInit(s, &mech, 7), CKR_MECHANISM_PARAM_INVALID);
    EXPECT_EQ(record_lines("C_EncryptInit").size(), 1u);
}

/* Where the module is every application's (shared mode), the
 * application's own sessions are closed one by one: the protocol's
 * C_CloseAllSessions and C_Finalize, which act on every application's
 * sessions, are never sent.  With a worker of its own, the application's
 * C_Finalize is its module's, which ends the sessions left there. */
TEST_F(ClientOnTestModule, OnlyThisApplicationsSessionsAreClosed)
{
    for (bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "shared" : "a worker per application");
        unlink((work.path() + "/record").c_str());
        Env env = {{"TRV_TESTMOD_SLOTS", "1,2"}};
        if (shared)
            env["PKCS11_DAEMON_ISOLATION"] = "shared";
        start_initialized(env);
        CK_SESSION_HANDLE a = open(1), b = open(1), c = open(2);
        CK_SESSION_INFO info;
        EXPECT_EQ(p11->C_CloseAllSessions(1), CKR_OK);
        EXPECT_EQ(p11->C_GetSessionInfo(a, &info), CKR_SESSION_HANDLE_INVALID);
        EXPECT_EQ(p11->C_GetSessionInfo(b, &info), CKR_SESSION_HANDLE_INVALID);
        ASSERT_EQ(p11->C_GetSessionInfo(c, &info), CKR_OK);
        EXPECT_EQ(info.slotID, 2u);
        /* Nothing left on slot 1: the slot id is still checked. */
        EXPECT_EQ(p11->C_CloseAllSessions(1), CKR_OK);
        EXPECT_EQ(p11->C_CloseAllSessions(77), CKR_SLOT_ID_INVALID);
        EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);

        std::vector<std::string> closed = record_lines("C_CloseSession");
        std::vector<CK_SESSION_HANDLE> one_by_one = {a, b};
        if (shared)
            one_by_one.push_back(c);
        ASSERT_EQ(closed.size(), one_by_one.size()) << record();
        for (CK_SESSION_HANDLE h : one_by_one) {
            bool seen = false;
            for (const std::string &line : closed)
                seen = seen || line == "C_CloseSession session=" + std::to_string(h);
            EXPECT_TRUE(seen) << h << "\n" << record();
        }
        /* The worker's module, finalised by the application's C_Finalize
         * (the spares' are still initialised). */
        if (!shared) {
            EXPECT_EQ(record_lines("C_Finalize").size(), 1u) << record();
        }
        /* The daemon closes what sessions are left when its last connection
         * ends, by itself; what must never arrive is the protocol's
         * C_CloseAllSessions, or in shared mode its C_Finalize, which act on
         * every application's sessions.  The daemon's log, complete once it
         * has stopped, tells requests from its own calls. */
        daemon->stop();
        std::string log = daemon->log_tail();
        EXPECT_EQ(log.find("DEBUG: C_CloseAllSessions: enter"), std::string::npos) << log;
        if (shared) {
            EXPECT_EQ(log.find("DEBUG: C_Finalize: enter"), std::string::npos) << log;
        }
        daemon.reset();
    }
}

/* The daemon's lines "Application ...: worker N": one per worker that an
 * application was given. */
size_t workers_given(TestDaemon &daemon)
{
    size_t n = 0;
    for (const std::string &line : split_lines(daemon.stdout_text()))
        n += line.find("Application ") != std::string::npos && line.find(": worker ") != std::string::npos;
    return n;
}

/* The client's side of tls:// for `daemon`, when it serves it. */
void trust_daemon(TestDaemon &daemon)
{
    if (const trv_test_pki::Pki *pki = daemon.pki()) {
        setenv("PKCS11_DAEMON_TLS_CERT", pki->client.cert.c_str(), 1);
        setenv("PKCS11_DAEMON_TLS_KEY", pki->client.key.c_str(), 1);
        setenv("PKCS11_DAEMON_TLS_CA", pki->ca.c_str(), 1);
    }
}

void forget_tls()
{
    for (const char *name : {"PKCS11_DAEMON_TLS_CERT", "PKCS11_DAEMON_TLS_KEY", "PKCS11_DAEMON_TLS_CA"})
        unsetenv(name);
}

/* C_Initialize, C_GetInfo and C_Finalize in a child of fork(); whether all
 * three succeeded. */
bool cycle_in_child(CK_FUNCTION_LIST_PTR p11)
{
    pid_t child = fork();
    if (child == 0) {
        CK_INFO info;
        bool ok = p11->C_Initialize(nullptr) == CKR_OK && p11->C_GetInfo(&info) == CKR_OK &&
                  p11->C_Finalize(nullptr) == CKR_OK;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* C_Finalize then C_Initialize in one process, as a test suite's fixtures
 * do: the process keeps its worker, whose module its C_Finalize finalised
 * (the sessions gone, as with the module loaded directly) and its next
 * C_Initialize initialised again.  A child of fork() is an application of
 * its own, whether the parent is initialised or waits to come back, and
 * the parent still comes back.  Over each transport, TLS included. */
TEST_F(ClientOnTestModule, InitializingAgainAfterFinalizeKeepsTheWorkerNotTheSessions)
{
    for (Transport transport : {Transport::Unix, Transport::Tcp, Transport::Tls}) {
        SCOPED_TRACE((int)transport);
        unlink((work.path() + "/record").c_str());
        start({}, transport);
        trust_daemon(*daemon);
        ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
        CK_SESSION_HANDLE h = open();
        ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
        for (size_t cycle = 1; cycle <= 3; ++cycle) {
            ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
            CK_SESSION_INFO info;
            EXPECT_EQ(p11->C_GetSessionInfo(h, &info), CKR_SESSION_HANDLE_INVALID) << cycle;
            h = open();
            ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
            EXPECT_EQ(record_lines("C_Finalize").size(), cycle + 1) << record();
        }
        EXPECT_TRUE(daemon->wait_stdout_count("Module initialised again", 3)) << daemon->stdout_text();
        EXPECT_TRUE(daemon->wait_stdout_count(": worker ", 1)) << daemon->stdout_text();
        EXPECT_EQ(workers_given(*daemon), 1u) << "one worker for the one process:\n" << daemon->stdout_text();

        /* A child while the parent waits to come back, and one while the
         * parent is initialised. */
        EXPECT_TRUE(cycle_in_child(p11));
        ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
        EXPECT_TRUE(cycle_in_child(p11));
        CK_INFO info;
        EXPECT_EQ(p11->C_GetInfo(&info), CKR_OK);
        ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
        EXPECT_TRUE(daemon->wait_stdout_count("Module initialised again", 4)) << daemon->stdout_text();
        EXPECT_TRUE(daemon->wait_stdout_count(": worker ", 3)) << daemon->stdout_text();
        EXPECT_EQ(workers_given(*daemon), 3u) << "each child is an application of its own:\n"
                                              << daemon->stdout_text();
        daemon.reset();
    }
    forget_tls();
}

/* Where nothing waits on the connection kept, C_Initialize starts afresh
 * without a word: after the worker's wait, and where the daemon or the
 * client is of a version that finalises nothing (TRV_RPC_TEST_AS_V1), in
 * which case every C_Initialize is a new application as it always was. */
TEST_F(ClientOnTestModule, InitializingAgainWhereNothingWaitsStartsAfresh)
{
    struct Case {
        const char *name;
        bool daemon_v1, client_v1, past_the_wait;
    };
    for (const Case &c : {Case{"after the wait", false, false, true}, Case{"earlier daemon", true, false, false},
                          Case{"earlier client", false, true, false}}) {
        SCOPED_TRACE(c.name);
        Env env;
        if (c.daemon_v1)
            env["TRV_RPC_TEST_AS_V1"] = "1";
        start(env);
        if (c.client_v1)
            setenv("TRV_RPC_TEST_AS_V1", "1", 1);
        for (size_t cycle = 1; cycle <= 2; ++cycle) {
            std::string err = capture_stderr([&] { EXPECT_EQ(p11->C_Initialize(nullptr), CKR_OK); });
            EXPECT_EQ(err, "");
            CK_SESSION_HANDLE h = open();
            EXPECT_NE(h, CK_INVALID_HANDLE);
            EXPECT_EQ(p11->C_CloseSession(h), CKR_OK);
            EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
            if (c.past_the_wait) {
                EXPECT_TRUE(daemon->wait_stdout("did not initialise the module again within"))
                    << daemon->stdout_text();
            }
            EXPECT_TRUE(daemon->wait_stdout_count(": worker ", cycle)) << daemon->stdout_text();
        }
        unsetenv("TRV_RPC_TEST_AS_V1");
        EXPECT_EQ(workers_given(*daemon), 2u) << daemon->stdout_text();
        EXPECT_EQ(daemon->stdout_count("Module initialised again"), 0u) << daemon->stdout_text();
        daemon.reset();
    }
}

/* A module that cannot lock is called by one thread at a time, by its
 * worker's C_Finalize and C_Initialize for the application too: a call of
 * another thread still in the module when the application finalises ends
 * first, and the module is initialised again without locking. */
TEST_F(ClientOnTestModule, AModuleThatCannotLockIsFinalisedAndInitialisedAgainBetweenCalls)
{
    start({{"TRV_TESTMOD_CANT_LOCK", "1"}, {"TRV_TESTMOD_DETECT_OVERLAP", "1"}, {"TRV_TESTMOD_SLOW", "C_GetInfo=20"}});
    auto get_info = [&] {
        CK_INFO info;
        EXPECT_EQ(p11->C_GetInfo(&info), CKR_OK);
    };
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    for (size_t cycle = 1; cycle <= 3; ++cycle) {
        /* Two connections, one idle for the C_Finalize to keep. */
        std::thread a(get_info), b(get_info);
        a.join(), b.join();
        std::thread in_the_module(get_info);
        EXPECT_TRUE(eventually([&] { return record_lines("C_GetInfo").size() == 3 * cycle; }, 3000)) << record();
        EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
        in_the_module.join();
        ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
        EXPECT_TRUE(daemon->wait_stdout_count("Module initialised again", cycle)) << daemon->stdout_text();
    }
    EXPECT_EQ(record_lines("OVERLAP"), std::vector<std::string>{}) << record();
}

/* A process that ends initialised, its session open: the client sends
 * nothing at its end, since the worker's module is the application's
 * alone, and the worker finalises the module once, at its own end. */
TEST_F(ClientOnTestModule, AProcessThatEndsInitialisedLeavesTheFinalizeToItsWorker)
{
    start();
    std::string output;
    ASSERT_EQ(run_app({"init", "open"}, &output), 0) << output;
    EXPECT_TRUE(daemon->wait_stdout("ended: its last connection closed")) << daemon->stdout_text();
    EXPECT_TRUE(eventually([&] { return record_lines("C_Finalize").size() == 1; }, 3000)) << record();
    EXPECT_EQ(record_lines("C_CloseSession"), std::vector<std::string>{}) << record();
    daemon->stop();
    std::string log = daemon->log_tail();
    EXPECT_EQ(log.find("DEBUG: C_Finalize: enter"), std::string::npos) << log;
}

TEST_F(ClientOnTestModule, SessionsKeepApplicationPointerAndCallbackHome)
{
    start_initialized({{"TRV_TESTMOD_SLOTS", "0x401"}});
    int app_data;
    CK_NOTIFY notify = [](CK_SESSION_HANDLE, CK_NOTIFICATION, CK_VOID_PTR) -> CK_RV { return CKR_OK; };
    CK_SESSION_HANDLE h;
    ASSERT_EQ(p11->C_OpenSession(0x401, CKF_SERIAL_SESSION, &app_data, notify, &h), CKR_OK);
    CK_SESSION_INFO info;
    ASSERT_EQ(p11->C_GetSessionInfo(h, &info), CKR_OK);
    EXPECT_EQ(info.slotID, 0x401u);
    std::vector<std::string> lines = record_lines("C_OpenSession");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("app=null notify=null"), std::string::npos) << lines[0];
    EXPECT_EQ(p11->C_GetFunctionStatus(h), CKR_OK);
    EXPECT_EQ(p11->C_CancelFunction(h), CKR_OK);
    EXPECT_EQ(record_lines("C_GetFunctionStatus").size(), 1u);
    EXPECT_EQ(record_lines("C_CancelFunction").size(), 1u);
}

TEST_F(ClientOnTestModule, ForkedChildDropsTheConnectionOfACallInFlight)
{
    /* Every call takes a while in the module, so that one is in flight
     * when the application forks. */
    start({{"TRV_TESTMOD_DELAY_MS", "1500"}});
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    pid_t application = fork();
    ASSERT_GE(application, 0);
    if (application == 0) {
        /* The application: a call in flight on another thread, a child
         * forked meanwhile that lives on, then C_Finalize and exit while
         * the call is still in flight. */
        if (p11->C_Initialize(nullptr) != CKR_OK)
            _exit(2);
        std::thread([&] {
            CK_INFO info;
            p11->C_GetInfo(&info);
        }).detach();
        /* The daemon has the request; the module takes its time. */
        while (daemon->count_in_log("C_GetInfo: enter") == 0)
            usleep(1000);
        if (fork() == 0) {
            close(hold[1]);
            char c;
            (void)!read(hold[0], &c, 1);
            _exit(0);
        }
        p11->C_Finalize(nullptr);
        _exit(0);
    }
    int status;
    ASSERT_EQ(waitpid(application, &status, 0), application);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    /* The application has gone; the child that still runs holds none of
     * its connections. */
    EXPECT_TRUE(eventually([&] { return daemon->count_in_log("its last connection closed") >= 1; }, 5000))
        << daemon->log_tail();
    close(hold[0]);
    close(hold[1]);
}

TEST_F(ClientOnTestModule, ConnectionsTheDaemonClosedWhileIdleAreNotUsed)
{
    std::string event = work.path() + "/event";
    start_initialized({{"PKCS11_DAEMON_IDLE_TIMEOUT", "1"}, {"TRV_TESTMOD_EVENT_FILE", event},
                       {"TRV_TESTMOD_EVENT_TIMEOUT_MS", "30000"}});
    /* A blocking wait holds one connection open, so that the idle one is
     * not the application's last. */
    auto waiting = std::async(std::launch::async, [&] {
        CK_SLOT_ID s = 0;
        return p11->C_WaitForSlotEvent(0, &s, nullptr);
    });
    ASSERT_TRUE(eventually([&] { return record_lines("C_WaitForSlotEvent").size() == 1; })) << record();
    CK_INFO info;
    ASSERT_EQ(p11->C_GetInfo(&info), CKR_OK);
    ASSERT_TRUE(eventually([&] { return daemon->count_in_log("(PKCS11_DAEMON_IDLE_TIMEOUT)") >= 1; }, 5000))
        << daemon->log_tail();
    /* The pooled connection the daemon closed is not the next call's. */
    EXPECT_EQ(p11->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the idle time-out ended a call in progress";
    fclose(fopen(event.c_str(), "w"));
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), CKR_OK);
}

TEST_F(ClientOnTestModule, BlockingWaitHasItsOwnConnectionAndEndsWithFinalize)
{
    std::string event = work.path() + "/event";
    start_initialized({{"TRV_TESTMOD_EVENT_FILE", event}, {"TRV_TESTMOD_EVENT_TIMEOUT_MS", "30000"},
                       {"TRV_TESTMOD_SLOTS", "0x401"}});
    CK_SLOT_ID slot = 0;
    EXPECT_EQ(p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);

    auto waiting = std::async(std::launch::async, [&] {
        CK_SLOT_ID s = 0;
        return p11->C_WaitForSlotEvent(0, &s, nullptr);
    });
    ASSERT_TRUE(eventually([&] { return record_lines("C_WaitForSlotEvent").size() == 2; })) << record();
    /* Other calls go on while the wait blocks. */
    CK_INFO info;
    EXPECT_EQ(p11->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), CKR_CRYPTOKI_NOT_INITIALIZED);

    /* A wait that sees its event reports the slot id unchanged. */
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    FILE *f = fopen(event.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(p11->C_WaitForSlotEvent(0, &slot, nullptr), CKR_OK);
    EXPECT_EQ(slot, 0x401u);
}

/* Several threads' calls run at once in the daemon, each on a connection of
 * its own, and all of them get their own answers. */
TEST_F(ClientOnTestModule, ThreadsCallInParallel)
{
    start_initialized({{"TRV_TESTMOD_DELAY_MS", "20"}, {"TRV_TESTMOD_DETECT_OVERLAP", "1"}});
    const int kThreads = 8, kRounds = 10;
    std::vector<std::future<int>> results;
    for (int t = 0; t < kThreads; ++t)
        results.push_back(std::async(std::launch::async, [&, t] {
            CK_SESSION_HANDLE s;
            if (p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK)
                return 0;
            int good = 0;
            for (int r = 0; r < kRounds; ++r) {
                CK_BYTE in[3] = {(CK_BYTE)t, (CK_BYTE)r, 0x5a}, out[8];
                CK_ULONG n = sizeof(out);
                if (p11->C_Encrypt(s, in, sizeof(in), out, &n) == CKR_OK && n == 3 && !memcmp(in, out, 3))
                    ++good;
            }
            p11->C_CloseSession(s);
            return good;
        }));
    for (auto &r : results)
        EXPECT_EQ(r.get(), kRounds);
    EXPECT_NE(record().find("OVERLAP C_Encrypt"), std::string::npos);
}

/* Threads that pause between their calls find an idle connection each
 * time: the client keeps as many as have been busy at once, so none is
 * closed and opened again (every connection is one "New session" line). */
TEST_F(ClientOnTestModule, ThreadsThatPauseBetweenCallsKeepTheirConnections)
{
    start_initialized({{"TRV_TESTMOD_DELAY_MS", "1"}});
    const int kThreads = 16, kCalls = 60;
    std::vector<std::future<int>> results;
    for (int t = 0; t < kThreads; ++t)
        results.push_back(std::async(std::launch::async, [&] {
            int good = 0;
            for (int i = 0; i < kCalls; ++i) {
                CK_INFO info;
                if (p11->C_GetInfo(&info) == CKR_OK)
                    ++good;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return good;
        }));
    for (auto &r : results)
        EXPECT_EQ(r.get(), kCalls);
    EXPECT_LE(daemon->count_in_log("New session"), (size_t)kThreads);
}

/* A restarted daemon is reached again: the calls in between fail once,
 * however many idle connections there were.  Over TCP the dead connection
 * still takes the request and fails at the answer; over a Unix-domain
 * socket it fails at once. */
TEST_F(ClientOnTestModule, RestartedDaemonIsReachedAgain)
{
    for (Transport transport : {Transport::Unix, Transport::Tcp}) {
        const char *name = transport == Transport::Tcp ? "tcp" : "unix";
        start_initialized({{"TRV_TESTMOD_DELAY_MS", "30"}}, transport);
        std::vector<std::thread> fill;
        for (int t = 0; t < 3; ++t)
            fill.emplace_back([&] {
                CK_INFO info;
                p11->C_GetInfo(&info);
            });
        for (auto &t : fill)
            t.join();
        daemon->stop();
        daemon->start();
        CK_INFO info;
        /* A pooled connection idle for half a second is looked at before
         * use and replaced when the daemon closed it: when the restart
         * took that long (a sanitizer build), the first call is served by
         * the new daemon at once; otherwise it fails and the next is. */
        CK_RV first = p11->C_GetInfo(&info);
        EXPECT_TRUE(first == CKR_DEVICE_ERROR || first == CKR_OK) << name << " " << first;
        EXPECT_EQ(p11->C_GetInfo(&info), CKR_OK) << name;
        CK_SESSION_HANDLE s = open();
        EXPECT_EQ(p11->C_CloseSession(s), CKR_OK) << name;
        EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK) << name;
    }
}

/* A forked child does not use its parent's connections; it may initialise
 * its own, and the parent's go on. */
TEST_F(ClientOnTestModule, ForkedChildStartsUninitialized)
{
    start_initialized();
    CK_INFO info;
    ASSERT_EQ(p11->C_GetInfo(&info), CKR_OK);
    pid_t pid = fork();
    if (pid == 0) {
        int code = 0;
        if (p11->C_GetInfo(&info) != CKR_CRYPTOKI_NOT_INITIALIZED)
            code |= 1;
        if (p11->C_Finalize(nullptr) != CKR_CRYPTOKI_NOT_INITIALIZED)
            code |= 2;
        if (p11->C_Initialize(nullptr) != CKR_OK || p11->C_GetInfo(&info) != CKR_OK)
            code |= 4;
        if (p11->C_Finalize(nullptr) != CKR_OK)
            code |= 8;
        _exit(code);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20000)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the child did not end";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(p11->C_GetInfo(&info), CKR_OK);
}

} // namespace
