/* PKCS #11 3.0 through the client: its interfaces, the message parameters
 * that come back from the module, a module without 3.0, and peers of an
 * earlier version on either side, which keep 2.40 working. */
#include "client-rig.h"

#include "trv-rpc.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

using namespace client_rig;

namespace {

CK_UTF8CHAR_PTR name(const char *text)
{
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(text));
}

/* Before C_Initialize, as loaders ask: "PKCS 11" 3.0 and 2.40, 3.0 first;
 * the 2.40 interface is the list of C_GetFunctionList. */
TEST(ClientInterfaces, ListedAndFoundAsTheStandardSays)
{
    auto get_list = reinterpret_cast<CK_C_GetInterfaceList>(client_symbol("C_GetInterfaceList"));
    auto get = reinterpret_cast<CK_C_GetInterface>(client_symbol("C_GetInterface"));
    CK_ULONG count = 0;
    ASSERT_EQ(get_list(nullptr, &count), CKR_OK);
    ASSERT_EQ(count, 2u);
    CK_INTERFACE one[1];
    count = 1;
    EXPECT_EQ(get_list(one, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 2u);
    CK_INTERFACE all[2];
    ASSERT_EQ(get_list(all, &count), CKR_OK);
    const CK_VERSION expected[] = {{3, 0}, {2, 40}};
    for (int i = 0; i < 2; ++i) {
        EXPECT_STREQ(reinterpret_cast<const char *>(all[i].pInterfaceName), "PKCS 11");
        EXPECT_EQ(all[i].flags, 0u);
        const CK_VERSION &v = static_cast<CK_FUNCTION_LIST *>(all[i].pFunctionList)->version;
        EXPECT_EQ(v.major, expected[i].major);
        EXPECT_EQ(v.minor, expected[i].minor);
    }
    EXPECT_EQ(all[1].pFunctionList, client());
    EXPECT_EQ(get_list(all, nullptr), CKR_ARGUMENTS_BAD);

    CK_INTERFACE_PTR found = nullptr;
    ASSERT_EQ(get(nullptr, nullptr, &found, 0), CKR_OK);
    EXPECT_EQ(found->pFunctionList, client_v3());
    CK_VERSION v240 = {2, 40};
    ASSERT_EQ(get(name("PKCS 11"), &v240, &found, 0), CKR_OK);
    EXPECT_EQ(found->pFunctionList, client());
    CK_VERSION v31 = {3, 1};
    EXPECT_EQ(get(name("PKCS 11"), &v31, &found, 0), CKR_FUNCTION_FAILED);
    EXPECT_EQ(get(name("Vendor"), nullptr, &found, 0), CKR_FUNCTION_FAILED);
    EXPECT_EQ(get(nullptr, nullptr, &found, CKF_INTERFACE_FORK_SAFE), CKR_FUNCTION_FAILED);
    EXPECT_EQ(get(nullptr, nullptr, nullptr, 0), CKR_ARGUMENTS_BAD);

    /* Every entry of the 3.0 list is set, the 2.40 ones the same functions
     * as the 2.40 list's. */
    CK_FUNCTION_LIST_3_0 *v3 = client_v3();
    EXPECT_EQ(v3->C_Sign, client()->C_Sign);
    EXPECT_NE(v3->C_GetInfo, client()->C_GetInfo) << "each interface says its own version";
    EXPECT_EQ(v3->C_GetInterface, get);
#define TRV_SET(fn) EXPECT_NE(reinterpret_cast<void *>(v3->fn), nullptr) << #fn;
    TRV_RPC_FUNCTIONS(TRV_SET)
#undef TRV_SET
}

class ClientV3 : public ::testing::Test {
protected:
    CK_FUNCTION_LIST_3_0 *v3 = client_v3();
    TempDir work;
    std::unique_ptr<TestDaemon> daemon;

    void start(Env env = {})
    {
        env["TRV_TESTMOD_RECORD"] = work.path() + "/record";
        daemon.reset(new TestDaemon(TRV_TESTMOD_PATH, env));
        daemon->start();
        point_client_at(daemon->client_address().c_str());
        ASSERT_EQ(v3->C_Initialize(nullptr), CKR_OK);
    }
    CK_SESSION_HANDLE open()
    {
        CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
        EXPECT_EQ(v3->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
        return h;
    }
    std::vector<std::string> record_lines(const std::string &function) const
    {
        std::vector<std::string> out;
        for (const std::string &line : split_lines(read_text(work.path() + "/record")))
            if (line.compare(0, function.size() + 1, function + " ") == 0)
                out.push_back(line);
        return out;
    }
    void TearDown() override
    {
        v3->C_Finalize(nullptr);
        point_client_at(nullptr);
        daemon.reset();
        unsetenv("TRV_RPC_TEST_AS_V1");
    }

    /* Which side, if any, speaks as a peer that knows only the 67 calls. */
    struct Peers {
        const char *name;
        bool daemon_as_v1, client_as_v1;
        bool both_of_this_version() const { return !daemon_as_v1 && !client_as_v1; }
    };
    static constexpr Peers kPeers[] = {
        {"earlier daemon", true, false}, {"earlier client", false, true}, {"this version", false, false}};
    void start_as(const Peers &peers)
    {
        if (peers.client_as_v1)
            setenv("TRV_RPC_TEST_AS_V1", "1", 1);
        Env env;
        if (peers.daemon_as_v1)
            env["TRV_RPC_TEST_AS_V1"] = "1";
        start(env);
    }
    /* Ends what start_as began, record and all. */
    void stop()
    {
        TearDown();
        ::unlink((work.path() + "/record").c_str());
    }
};

/* A message parameter of one of the mechanisms whose parameters the module
 * writes into, over the application's own buffers. */
struct MessageParam {
    CK_BYTE nonce[24] = {}, tag[16] = {};
    union {
        CK_GCM_MESSAGE_PARAMS gcm;
        CK_CCM_MESSAGE_PARAMS ccm;
        CK_SALSA20_CHACHA20_POLY1305_MSG_PARAMS poly1305;
    } u;
    CK_ULONG size = 0;
};

struct MessageCase {
    const char *name;
    CK_MECHANISM_TYPE mechanism;
    CK_ULONG nonce_len, tag_len;
    /* Whether the module generates the nonce of an encryption. */
    bool generates;
    /* Sets `p` up with the nonce's generator `gen`. */
    void (*make)(MessageParam *p, CK_GENERATOR_FUNCTION gen);
    /* What the module sees of the parameter: of the encryption, and of
     * the decryption, which gives the nonce and tag the application got. */
    const char *encrypted, *decrypted;
};

const MessageCase kMessageCases[] = {
    {"AES-GCM", CKM_AES_GCM, 12, 16, true,
     [](MessageParam *p, CK_GENERATOR_FUNCTION gen) {
         p->u.gcm = {p->nonce, 12, 0, gen, p->tag, 128};
         p->size = sizeof(p->u.gcm);
     },
     "param=gcm{iv=len:12:000000000000000000000000;ivfixed=0;gen=3;tag=len:16:00000000000000000000000000000000;"
     "tagbits=128}",
     "param=gcm{iv=len:12:0102030405060708090a0b0c;ivfixed=0;gen=0;tag=len:16:7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a;"
     "tagbits=128}"},
    /* A MAC of 8 bytes: no more of the application's buffer is written. */
    {"AES-CCM", CKM_AES_CCM, 12, 8, true,
     [](MessageParam *p, CK_GENERATOR_FUNCTION gen) {
         p->u.ccm = {5, p->nonce, 12, 0, gen, p->tag, 8};
         p->size = sizeof(p->u.ccm);
     },
     "param=ccm{datalen=5;nonce=len:12:000000000000000000000000;noncefixed=0;gen=3;mac=len:8:0000000000000000}",
     "param=ccm{datalen=5;nonce=len:12:0102030405060708090a0b0c;noncefixed=0;gen=0;mac=len:8:7a7a7a7a7a7a7a7a}"},
    /* The application gives the nonce; the tag comes back. */
    {"ChaCha20-Poly1305", CKM_CHACHA20_POLY1305, 12, 16, false,
     [](MessageParam *p, CK_GENERATOR_FUNCTION) {
         p->u.poly1305 = {p->nonce, 12, p->tag};
         p->size = sizeof(p->u.poly1305);
     },
     "param=poly1305{nonce=len:12:000000000000000000000000;tag=len:16:00000000000000000000000000000000}",
     "param=poly1305{nonce=len:12:000000000000000000000000;tag=len:16:7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a}"},
    {"Salsa20-Poly1305", CKM_SALSA20_POLY1305, 8, 16, false,
     [](MessageParam *p, CK_GENERATOR_FUNCTION) {
         p->u.poly1305 = {p->nonce, 8, p->tag};
         p->size = sizeof(p->u.poly1305);
     },
     "param=poly1305{nonce=len:8:0000000000000000;tag=len:16:00000000000000000000000000000000}",
     "param=poly1305{nonce=len:8:0000000000000000;tag=len:16:7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a}"},
};

/* The nonce an encryption leaves in the application's buffer: the one the
 * module generated (bytes 1, 2, 3 ...), else the application's own. */
std::vector<CK_BYTE> nonce_after(const MessageCase &c)
{
    std::vector<CK_BYTE> nonce(c.nonce_len, 0);
    for (CK_ULONG i = 0; c.generates && i < c.nonce_len; ++i)
        nonce[i] = (CK_BYTE)(i + 1);
    return nonce;
}

/* The tag buffer once the message ended: the module's tag, and nothing
 * beyond its length. */
std::vector<CK_BYTE> tag_after(const MessageCase &c, bool ended)
{
    std::vector<CK_BYTE> tag(16, 0);
    for (CK_ULONG i = 0; ended && i < c.tag_len; ++i)
        tag[i] = 0x7a;
    return tag;
}

/* What the module writes into the application's parameter, a nonce it
 * generated and the tag, comes back into it, whole and in parts; what the
 * application gave reaches the module. */
TEST_F(ClientV3, MessageParametersComeBackFromTheModule)
{
    start();
    CK_SESSION_HANDLE s = open();
    for (const MessageCase &c : kMessageCases) {
        SCOPED_TRACE(c.name);
        const size_t encrypted_before = record_lines("C_EncryptMessage").size();
        const size_t decrypted_before = record_lines("C_DecryptMessage").size();
        CK_MECHANISM mech{c.mechanism, nullptr, 0};
        ASSERT_EQ(v3->C_MessageEncryptInit(s, &mech, 7), CKR_OK);
        MessageParam p;
        c.make(&p, CKG_GENERATE_RANDOM);
        const MessageParam given = p;
        CK_BYTE aad[3] = {0xaa, 0xbb, 0xcc}, plain[5] = {1, 2, 3, 4, 5}, out[16];
        CK_ULONG n = sizeof(out);
        ASSERT_EQ(v3->C_EncryptMessage(s, &p.u, p.size, aad, sizeof(aad), plain, sizeof(plain), out, &n), CKR_OK);
        EXPECT_EQ(std::vector<CK_BYTE>(out, out + n), std::vector<CK_BYTE>(plain, plain + sizeof(plain)));
        EXPECT_EQ(std::vector<CK_BYTE>(p.nonce, p.nonce + c.nonce_len), nonce_after(c));
        EXPECT_EQ(std::vector<CK_BYTE>(p.tag, p.tag + 16), tag_after(c, true));
        EXPECT_EQ(memcmp(&p.u, &given.u, p.size), 0) << "the structure itself is the application's";
        std::vector<std::string> lines = record_lines("C_EncryptMessage");
        ASSERT_EQ(lines.size(), encrypted_before + 1);
        EXPECT_NE(lines.back().find(std::string(c.encrypted) + " aad=len:3:aabbcc"), std::string::npos) << lines.back();

        /* Decryption takes the nonce and tag the application holds. */
        ASSERT_EQ(v3->C_MessageDecryptInit(s, &mech, 7), CKR_OK);
        MessageParam d = p;
        c.make(&d, CKG_NO_GENERATE);
        n = sizeof(out);
        ASSERT_EQ(v3->C_DecryptMessage(s, &d.u, d.size, aad, sizeof(aad), out, 5, out, &n), CKR_OK);
        lines = record_lines("C_DecryptMessage");
        ASSERT_EQ(lines.size(), decrypted_before + 1);
        EXPECT_NE(lines.back().find(c.decrypted), std::string::npos) << lines.back();

        /* In parts: the nonce at the start, the tag when the message ends. */
        memset(p.nonce, 0, sizeof(p.nonce));
        memset(p.tag, 0, sizeof(p.tag));
        ASSERT_EQ(v3->C_EncryptMessageBegin(s, &p.u, p.size, aad, sizeof(aad)), CKR_OK);
        EXPECT_EQ(std::vector<CK_BYTE>(p.nonce, p.nonce + c.nonce_len), nonce_after(c));
        EXPECT_EQ(std::vector<CK_BYTE>(p.tag, p.tag + 16), tag_after(c, false));
        n = sizeof(out);
        ASSERT_EQ(v3->C_EncryptMessageNext(s, &p.u, p.size, plain, 3, out, &n, 0), CKR_OK);
        EXPECT_EQ(std::vector<CK_BYTE>(p.tag, p.tag + 16), tag_after(c, false));
        n = sizeof(out);
        ASSERT_EQ(v3->C_EncryptMessageNext(s, &p.u, p.size, plain, 2, out, &n, CKF_END_OF_MESSAGE), CKR_OK);
        EXPECT_EQ(std::vector<CK_BYTE>(p.tag, p.tag + 16), tag_after(c, true));
        EXPECT_EQ(v3->C_MessageEncryptFinal(s), CKR_OK);

        /* A structure of the wrong size is refused before it is sent. */
        n = sizeof(out);
        EXPECT_EQ(v3->C_EncryptMessage(s, &p.u, p.size - 1, aad, 3, plain, 5, out, &n), CKR_MECHANISM_PARAM_INVALID);
        EXPECT_EQ(record_lines("C_EncryptMessage").size(), encrypted_before + 1);
    }
}

/* The daemon rebuilds a message's parameter by the mechanism that it saw
 * start the operation: a message of an operation that was never started
 * reaches no module. */
TEST_F(ClientV3, MessagesOfNoStartedOperationReachNoModule)
{
    start();
    CK_SESSION_HANDLE s = open();
    CK_BYTE iv[12] = {}, tag[16] = {}, out[16];
    CK_GCM_MESSAGE_PARAMS p{iv, sizeof(iv), 0, CKG_GENERATE, tag, 128};
    CK_ULONG n = sizeof(out);
    EXPECT_EQ(v3->C_EncryptMessage(s, &p, sizeof(p), nullptr, 0, iv, 4, out, &n), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_TRUE(record_lines("C_EncryptMessage").empty());
}

/* A module without 3.0: the 3.0 entries answer as its own would, and
 * C_GetInfo claims 2.40. */
TEST_F(ClientV3, ModuleWithout30AnswersFunctionNotSupported)
{
    start({{"TRV_TESTMOD_NO_V3", "1"}});
    CK_SESSION_HANDLE s = open();
    CK_MECHANISM gcm{CKM_AES_GCM, nullptr, 0};
    EXPECT_EQ(v3->C_MessageEncryptInit(s, &gcm, 7), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(v3->C_SessionCancel(s, 0), CKR_FUNCTION_NOT_SUPPORTED);
    CK_INFO info;
    ASSERT_EQ(v3->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 40);
    EXPECT_TRUE(record_lines("C_MessageEncryptInit").empty());
}

/* Peers of an earlier version, either side: 2.40 is served as before, the
 * 3.0 entries answer CKR_FUNCTION_NOT_SUPPORTED without a request, and
 * C_GetInfo claims 2.40.  With both of this version, 3.0 is claimed. */
TEST_F(ClientV3, PeersOfAnEarlierVersionKeep240)
{
    for (const Peers &peers : kPeers) {
        SCOPED_TRACE(peers.name);
        start_as(peers);
        bool v3_served = peers.both_of_this_version();
        CK_SESSION_HANDLE s = open();
        CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
        ASSERT_EQ(v3->C_SignInit(s, &sha, 7), CKR_OK);
        CK_BYTE sig[64];
        CK_ULONG n = sizeof(sig);
        EXPECT_EQ(v3->C_Sign(s, sig, 4, sig, &n), CKR_OK);
        EXPECT_EQ(n, 64u);
        CK_INFO info;
        ASSERT_EQ(v3->C_GetInfo(&info), CKR_OK);
        EXPECT_EQ(info.cryptokiVersion.major, v3_served ? 3 : 2);
        EXPECT_EQ(info.cryptokiVersion.minor, v3_served ? 0 : 40);
        /* Through the 2.40 interface, 2.40 whatever is served. */
        ASSERT_EQ(client()->C_GetInfo(&info), CKR_OK);
        EXPECT_EQ(info.cryptokiVersion.minor, 40);
        EXPECT_EQ(v3->C_MessageSignInit(s, &sha, 7), v3_served ? CKR_OK : CKR_FUNCTION_NOT_SUPPORTED);
        EXPECT_EQ(record_lines("C_MessageSignInit").size(), v3_served ? 1u : 0u);
        stop();
    }
}

/* An output that is empty still completes the operation when the
 * application gave a real buffer: the module gets that buffer of 0 bytes,
 * in one call as from the application.  A peer that knows only the 67
 * calls (either side) cannot say such a buffer: the length is asked first,
 * and the operation completed with a buffer of one byte. */
TEST_F(ClientV3, EmptyOutputIntoRealBufferIsOneModuleCall)
{
    const CK_BYTE guard = 0x5a;
    for (const Peers &peers : kPeers) {
        SCOPED_TRACE(peers.name);
        start_as(peers);
        CK_SESSION_HANDLE s = open();
        unsigned char buf[4] = {guard, guard, guard, guard};
        CK_ULONG n = 0;
        EXPECT_EQ(v3->C_EncryptFinal(s, buf, &n), CKR_OK);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(buf[0], guard);
        /* Output that is due still asks for room, as from the module. */
        n = 0;
        EXPECT_EQ(v3->C_SignFinal(s, buf, &n), CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(n, 64u);
        EXPECT_EQ(buf[0], guard);
        std::vector<std::string> offered = {"out=buf:0"};
        if (!peers.both_of_this_version())
            offered = {"out=null:0", "out=buf:1"};
        std::vector<std::string> finals = record_lines("C_EncryptFinal");
        ASSERT_EQ(finals.size(), offered.size());
        for (size_t i = 0; i < finals.size(); ++i)
            EXPECT_NE(finals[i].find(offered[i]), std::string::npos) << finals[i];
        stop();
    }
}

} // namespace
