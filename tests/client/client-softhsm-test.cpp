/* The client module against the daemon serving SoftHSM2: real keys, real
 * cryptography, and a second application on the same daemon. */
#include "client-rig.h"
#include "direct-module.h"

#include <functional>

#include <gtest/gtest.h>
#include <algorithm>
#include <memory>
#include <sstream>

using namespace client_rig;

namespace {

const char kUserPin[] = "1234";

class ClientOnSoftHsm : public ::testing::Test {
protected:
    CK_FUNCTION_LIST_PTR p11 = client();
    std::unique_ptr<TestDaemon> daemon;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;

    void SetUp() override
    {
        if (std::string(TRV_SOFTHSM_MODULE).empty())
            GTEST_SKIP() << "SoftHSM2 is not installed";
        daemon.reset(new TestDaemon(TRV_SOFTHSM_MODULE, {}, Transport::Unix));
        daemon->use_token({"client-test", "5678", kUserPin});
        daemon->start();
        point_client_at(daemon->client_address().c_str());
        ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
        /* The initialised token comes first; SoftHSM2 adds an empty one. */
        CK_SLOT_ID slots[8];
        CK_ULONG n = 8;
        ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, slots, &n), CKR_OK);
        ASSERT_GE(n, 1u);
        slot = slots[0];
        session = open_logged_in();
    }
    void TearDown() override
    {
        p11->C_Finalize(nullptr);
        point_client_at(nullptr);
        daemon.reset();
    }
    CK_SESSION_HANDLE open_logged_in()
    {
        CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
        EXPECT_EQ(p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
        CK_RV rv = p11->C_Login(h, CKU_USER, (CK_UTF8CHAR_PTR)kUserPin, sizeof(kUserPin) - 1);
        EXPECT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << rv;
        return h;
    }
    /* SoftHSM2 loaded into the test process on the daemon's token store: a
     * user session of its own (SOFTHSM2_CONF is set until the test ends). */
    CK_SESSION_HANDLE open_direct(trv_test::DirectModule &direct)
    {
        for (const auto &kv : daemon->token()->env())
            setenv(kv.first.c_str(), kv.second.c_str(), 1);
        direct.load(TRV_SOFTHSM_MODULE);
        return direct.open_user_session(slot, kUserPin);
    }
    /* An RSA key pair in the session, its private key sensitive. */
    void rsa_pair(CK_OBJECT_HANDLE *pub, CK_OBJECT_HANDLE *priv)
    {
        CK_MECHANISM mech{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_ULONG bits = 1024;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE pub_tmpl[] = {{CKA_MODULUS_BITS, &bits, sizeof(bits)}, {CKA_VERIFY, &yes, sizeof(yes)}};
        CK_ATTRIBUTE priv_tmpl[] = {{CKA_SIGN, &yes, sizeof(yes)}, {CKA_SENSITIVE, &yes, sizeof(yes)}};
        ASSERT_EQ(p11->C_GenerateKeyPair(session, &mech, pub_tmpl, 2, priv_tmpl, 2, pub, priv), CKR_OK);
    }
    /* An AES-256 key in the session, for encryption and decryption. */
    void aes_key(CK_OBJECT_HANDLE *key)
    {
        CK_MECHANISM gen{CKM_AES_KEY_GEN, nullptr, 0};
        CK_ULONG key_len = 32;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE tmpl[] = {{CKA_VALUE_LEN, &key_len, sizeof(key_len)},
                               {CKA_ENCRYPT, &yes, sizeof(yes)},
                               {CKA_DECRYPT, &yes, sizeof(yes)}};
        ASSERT_EQ(p11->C_GenerateKey(session, &gen, tmpl, 3, key), CKR_OK);
    }
    std::vector<CK_BYTE> sign(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, const std::string &data)
    {
        CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
        std::vector<CK_BYTE> sig(256);
        CK_ULONG n = sig.size();
        if (p11->C_SignInit(s, &mech, key) != CKR_OK ||
            p11->C_Sign(s, (CK_BYTE_PTR)data.data(), data.size(), sig.data(), &n) != CKR_OK)
            return {};
        sig.resize(n);
        return sig;
    }
};

TEST_F(ClientOnSoftHsm, SignatureFollowsTheLengthConventionAndVerifies)
{
    CK_OBJECT_HANDLE pub, priv;
    rsa_pair(&pub, &priv);
    CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
    std::string data = "the data to sign";
    ASSERT_EQ(p11->C_SignInit(session, &mech, priv), CKR_OK);
    CK_ULONG n = 0;
    ASSERT_EQ(p11->C_Sign(session, (CK_BYTE_PTR)data.data(), data.size(), nullptr, &n), CKR_OK);
    ASSERT_EQ(n, 128u);
    std::vector<CK_BYTE> sig(n + 8, 0xEE);
    n = 100;
    ASSERT_EQ(p11->C_Sign(session, (CK_BYTE_PTR)data.data(), data.size(), sig.data(), &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 128u);
    ASSERT_EQ(p11->C_Sign(session, (CK_BYTE_PTR)data.data(), data.size(), sig.data(), &n), CKR_OK);
    EXPECT_EQ(n, 128u);
    EXPECT_EQ(sig[128], 0xEE);

    ASSERT_EQ(p11->C_VerifyInit(session, &mech, pub), CKR_OK);
    EXPECT_EQ(p11->C_Verify(session, (CK_BYTE_PTR)data.data(), data.size(), sig.data(), 128), CKR_OK);
    sig[0] ^= 1;
    ASSERT_EQ(p11->C_VerifyInit(session, &mech, pub), CKR_OK);
    EXPECT_EQ(p11->C_Verify(session, (CK_BYTE_PTR)data.data(), data.size(), sig.data(), 128),
              CKR_SIGNATURE_INVALID);
}

/* Large inputs go out from the application's buffer instead of a copy in
 * the request: the module must see exactly the same bytes either way.  A
 * one-shot digest (the array sent in place from 2 KiB on) is compared with
 * the digest of the same bytes fed in small, copied pieces. */
TEST_F(ClientOnSoftHsm, LargeInputsReachTheModuleUnchanged)
{
    auto digest = [&](const std::vector<CK_BYTE> &data, size_t piece) {
        CK_MECHANISM mech{CKM_SHA256, nullptr, 0};
        std::vector<CK_BYTE> out(32);
        CK_ULONG n = out.size();
        EXPECT_EQ(p11->C_DigestInit(session, &mech), CKR_OK);
        if (piece == 0) {
            EXPECT_EQ(p11->C_Digest(session, (CK_BYTE_PTR)data.data(), data.size(), out.data(), &n), CKR_OK);
        } else {
            for (size_t at = 0; at < data.size(); at += piece)
                EXPECT_EQ(p11->C_DigestUpdate(session, (CK_BYTE_PTR)data.data() + at,
                                              std::min(piece, data.size() - at)),
                          CKR_OK);
            EXPECT_EQ(p11->C_DigestFinal(session, out.data(), &n), CKR_OK);
        }
        return out;
    };
    for (size_t size : {2047u, 2048u, 65536u, (1u << 20) + 3}) {
        std::vector<CK_BYTE> data(size);
        for (size_t i = 0; i < size; ++i)
            data[i] = (CK_BYTE)(i * 131 + (i >> 11));
        EXPECT_EQ(digest(data, 0), digest(data, 1000)) << size << " bytes";
    }

    /* Two large arrays in one request (data and signature) still make one
     * well-formed frame: the module answers, the connection stays. */
    CK_OBJECT_HANDLE pub, priv;
    rsa_pair(&pub, &priv);
    CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
    std::vector<CK_BYTE> data(8192, 0x61), sig(4096, 0x62);
    ASSERT_EQ(p11->C_VerifyInit(session, &mech, pub), CKR_OK);
    EXPECT_EQ(p11->C_Verify(session, data.data(), data.size(), sig.data(), sig.size()), CKR_SIGNATURE_LEN_RANGE);
    std::vector<CK_BYTE> good = sign(session, priv, std::string(data.begin(), data.end()));
    ASSERT_EQ(good.size(), 128u);
    ASSERT_EQ(p11->C_VerifyInit(session, &mech, pub), CKR_OK);
    EXPECT_EQ(p11->C_Verify(session, data.data(), data.size(), good.data(), good.size()), CKR_OK);
}

TEST_F(ClientOnSoftHsm, SensitiveAttributeIsUnavailable)
{
    CK_OBJECT_HANDLE pub, priv;
    rsa_pair(&pub, &priv);
    CK_BYTE exponent[256];
    CK_ATTRIBUTE attrs[] = {{CKA_PRIVATE_EXPONENT, exponent, sizeof(exponent)}, {CKA_MODULUS, nullptr, 0}};
    EXPECT_EQ(p11->C_GetAttributeValue(session, priv, attrs, 2), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(attrs[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(attrs[1].ulValueLen, 128u);
}

TEST_F(ClientOnSoftHsm, GcmRoundTripWithFlattenedParameters)
{
    CK_OBJECT_HANDLE key;
    ASSERT_NO_FATAL_FAILURE(aes_key(&key));

    CK_BYTE iv[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
    std::string aad = "header", plain = "a message for GCM";
    CK_GCM_PARAMS gcm{iv, sizeof(iv), 96, (CK_BYTE_PTR)aad.data(), aad.size(), 128};
    CK_MECHANISM mech{CKM_AES_GCM, &gcm, sizeof(gcm)};
    ASSERT_EQ(p11->C_EncryptInit(session, &mech, key), CKR_OK);
    CK_ULONG n = 0;
    ASSERT_EQ(p11->C_Encrypt(session, (CK_BYTE_PTR)plain.data(), plain.size(), nullptr, &n), CKR_OK);
    std::vector<CK_BYTE> sealed(n);
    ASSERT_EQ(p11->C_Encrypt(session, (CK_BYTE_PTR)plain.data(), plain.size(), sealed.data(), &n), CKR_OK);
    sealed.resize(n);
    EXPECT_EQ(n, plain.size() + 16);

    ASSERT_EQ(p11->C_DecryptInit(session, &mech, key), CKR_OK);
    std::vector<CK_BYTE> opened(sealed.size());
    n = opened.size();
    ASSERT_EQ(p11->C_Decrypt(session, sealed.data(), sealed.size(), opened.data(), &n), CKR_OK);
    EXPECT_EQ(std::string(opened.begin(), opened.begin() + (long)n), plain);

    /* Other additional data: the tag no longer matches, so the AAD did reach
     * the module. */
    std::string other = "HEADER";
    gcm.pAAD = (CK_BYTE_PTR)other.data();
    ASSERT_EQ(p11->C_DecryptInit(session, &mech, key), CKR_OK);
    n = opened.size();
    EXPECT_NE(p11->C_Decrypt(session, sealed.data(), sealed.size(), opened.data(), &n), CKR_OK);
}

/* Large outputs are received straight into the application's buffer: an
 * AES-CTR round trip of sizes around that threshold gives back the
 * plaintext, each output is exactly as long as its input, and the bytes
 * after the output in a larger buffer are left as they were. */
TEST_F(ClientOnSoftHsm, LargeOutputsArriveWholeAndStayInTheirBuffer)
{
    CK_OBJECT_HANDLE key;
    ASSERT_NO_FATAL_FAILURE(aes_key(&key));
    CK_AES_CTR_PARAMS ctr{128, {0}};
    ctr.cb[15] = 1;
    CK_MECHANISM mech{CKM_AES_CTR, &ctr, sizeof(ctr)};

    for (size_t size : {16383u, 16384u, 70001u, (1u << 20) + 5}) {
        std::vector<CK_BYTE> plain(size);
        for (size_t i = 0; i < size; ++i)
            plain[i] = (CK_BYTE)(i * 7 + (i >> 9));
        const size_t spare = 64;
        std::vector<CK_BYTE> sealed(size + spare, 0xEE), opened(size + spare, 0xDD);
        CK_ULONG n = sealed.size();
        ASSERT_EQ(p11->C_EncryptInit(session, &mech, key), CKR_OK);
        ASSERT_EQ(p11->C_Encrypt(session, plain.data(), size, sealed.data(), &n), CKR_OK) << size;
        ASSERT_EQ(n, size);
        EXPECT_EQ(std::vector<CK_BYTE>(sealed.begin() + (long)size, sealed.end()), std::vector<CK_BYTE>(spare, 0xEE));
        EXPECT_NE(std::vector<CK_BYTE>(sealed.begin(), sealed.begin() + (long)size), plain);

        n = opened.size();
        ASSERT_EQ(p11->C_DecryptInit(session, &mech, key), CKR_OK);
        ASSERT_EQ(p11->C_Decrypt(session, sealed.data(), size, opened.data(), &n), CKR_OK) << size;
        ASSERT_EQ(n, size);
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), opened.begin())) << size << " bytes";
        EXPECT_EQ(std::vector<CK_BYTE>(opened.begin() + (long)size, opened.end()), std::vector<CK_BYTE>(spare, 0xDD));
    }
}

/* A second application on the same daemon ends its use of the token, with
 * C_Finalize or with C_CloseAllSessions on the shared slot; this
 * application's session is untouched and still signs. */
/* C_Finalize, then C_Initialize in the same process, which keeps its
 * worker: the sessions and the login end as with SoftHSM2 loaded in the
 * process itself.  The session of before is gone, with its key; a new
 * session is public until the login is made again. */
TEST_F(ClientOnSoftHsm, FinalizeEndsTheSessionsAndTheLoginThoughTheWorkerStays)
{
    CK_OBJECT_HANDLE pub, priv;
    rsa_pair(&pub, &priv);
    ASSERT_FALSE(sign(session, priv, "before").empty());
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_INFO info;
    EXPECT_EQ(p11->C_GetSessionInfo(session, &info), CKR_SESSION_HANDLE_INVALID);
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
    ASSERT_EQ(p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
    ASSERT_EQ(p11->C_GetSessionInfo(h, &info), CKR_OK);
    EXPECT_EQ(info.state, (CK_STATE)CKS_RW_PUBLIC_SESSION);
    CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
    EXPECT_NE(p11->C_SignInit(h, &mech, priv), CKR_OK) << "the session key outlived C_Finalize";
    EXPECT_EQ(p11->C_Login(h, CKU_USER, (CK_UTF8CHAR_PTR)kUserPin, sizeof(kUserPin) - 1), CKR_OK);
    ASSERT_EQ(p11->C_GetSessionInfo(h, &info), CKR_OK);
    EXPECT_EQ(info.state, (CK_STATE)CKS_RW_USER_FUNCTIONS);
    EXPECT_TRUE(daemon->wait_stdout_count("Module initialised again", 1)) << daemon->stdout_text();
    EXPECT_TRUE(daemon->wait_stdout_count(": worker ", 1)) << daemon->stdout_text();
    EXPECT_EQ(daemon->stdout_count(": worker "), 1u) << "the process kept its worker:\n" << daemon->stdout_text();
}

TEST_F(ClientOnSoftHsm, AnotherApplicationsFinalizeLeavesOurSessionsOpen)
{
    CK_OBJECT_HANDLE pub, priv;
    rsa_pair(&pub, &priv);
    ASSERT_FALSE(sign(session, priv, "before").empty());
    const std::vector<std::vector<std::string>> others = {
        {"init", "open", "finalize"},
        {"init", "open", "closeall", "gone", "finalize"},
        {"init", "open", "open", "closeall", "gone", "open", "alive"},
    };
    for (const auto &steps : others) {
        std::string output;
        EXPECT_EQ(run_app(steps, &output), 0) << output;
        EXPECT_FALSE(sign(session, priv, "after").empty()) << output;
    }
}

TEST_F(ClientOnSoftHsm, AnotherApplicationNeitherSharesOurLoginNorEndsIt)
{
    CK_OBJECT_HANDLE pub, priv;
    rsa_pair(&pub, &priv);
    /* An application that ends first: the next one then gets a worker
     * whose module started after our login (SoftHSM2's file store gives
     * a process that reads it during another's login no token). */
    std::string output;
    ASSERT_EQ(run_app({"init", "finalize"}, &output), 0) << output;
    EXPECT_EQ(run_app({"init", "open", "public", "noprivate", "logout", "closeall", "finalize"}, &output), 0)
        << output;
    CK_SESSION_INFO info;
    ASSERT_EQ(p11->C_GetSessionInfo(session, &info), CKR_OK);
    EXPECT_EQ(info.state, (CK_STATE)CKS_RW_USER_FUNCTIONS) << "the other application ended our login";
    EXPECT_FALSE(sign(session, priv, "still ours").empty());
}

/* Reads a template-valued attribute the way an application does, step by
 * step, and writes down every answer: the length alone, a buffer of one
 * entry too few, the entries' types and lengths, their values, and buffers
 * one byte too small for them. */
std::string read_template_attribute(CK_FUNCTION_LIST_PTR p, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key,
                                    CK_ATTRIBUTE_TYPE type)
{
    std::ostringstream seen;
    CK_ATTRIBUTE query{type, nullptr, 0};
    seen << "query rv=" << p->C_GetAttributeValue(s, key, &query, 1) << " len=" << query.ulValueLen << "\n";
    CK_ULONG n = query.ulValueLen / sizeof(CK_ATTRIBUTE);
    auto show = [&](const char *step, CK_RV rv, const CK_ATTRIBUTE &outer, const std::vector<CK_ATTRIBUTE> &inner,
                    bool values) {
        seen << step << " rv=" << rv << " len=" << outer.ulValueLen;
        for (const CK_ATTRIBUTE &a : inner) {
            seen << " {" << std::hex << a.type << std::dec << " " << (long)a.ulValueLen;
            if (values && a.pValue && a.ulValueLen != CK_UNAVAILABLE_INFORMATION)
                for (CK_ULONG i = 0; i < a.ulValueLen; ++i)
                    seen << " " << (int)static_cast<CK_BYTE *>(a.pValue)[i];
            seen << "}";
        }
        seen << "\n";
    };
    if (n > 0) {
        std::vector<CK_ATTRIBUTE> fewer(n - 1, CK_ATTRIBUTE{0, nullptr, 0});
        CK_ATTRIBUTE outer{type, fewer.data(), fewer.size() * sizeof(CK_ATTRIBUTE)};
        CK_RV rv = p->C_GetAttributeValue(s, key, &outer, 1);
        show("fewer", rv, outer, fewer, false);
    }
    std::vector<CK_ATTRIBUTE> entries(n, CK_ATTRIBUTE{0, nullptr, 0});
    CK_ATTRIBUTE outer{type, entries.data(), n * sizeof(CK_ATTRIBUTE)};
    CK_RV rv = p->C_GetAttributeValue(s, key, &outer, 1);
    show("lengths", rv, outer, entries, false);

    std::vector<std::vector<CK_BYTE>> values;
    for (CK_ATTRIBUTE &a : entries) {
        values.emplace_back(a.ulValueLen == CK_UNAVAILABLE_INFORMATION ? 0 : a.ulValueLen, 0xEE);
        a.pValue = values.back().data();
    }
    outer = CK_ATTRIBUTE{type, entries.data(), n * sizeof(CK_ATTRIBUTE)};
    rv = p->C_GetAttributeValue(s, key, &outer, 1);
    show("values", rv, outer, entries, true);

    for (CK_ATTRIBUTE &a : entries)
        if (a.ulValueLen != CK_UNAVAILABLE_INFORMATION && a.ulValueLen > 0)
            a.ulValueLen -= 1;
    outer = CK_ATTRIBUTE{type, entries.data(), n * sizeof(CK_ATTRIBUTE)};
    rv = p->C_GetAttributeValue(s, key, &outer, 1);
    show("small", rv, outer, entries, false);
    return seen.str();
}

/* A wrapping key made through the client with a CKA_WRAP_TEMPLATE: read
 * back through the client and with SoftHSM2 loaded here on the same token,
 * every answer is the same, and the template is the one the key was made
 * with. */
/* SoftHSM2 refuses a null template (CKR_ARGUMENTS_BAD) and takes an empty
 * one: through the client each call answers as the module itself does. */
TEST_F(ClientOnSoftHsm, NullAndEmptyTemplatesAnswerAsFromTheModuleItself)
{
    char label[] = "original";
    CK_OBJECT_CLASS data = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE made[] = {{CKA_CLASS, &data, sizeof(data)}, {CKA_TOKEN, &yes, sizeof(yes)}, {CKA_LABEL, label, sizeof(label) - 1}};
    CK_OBJECT_HANDLE object;
    ASSERT_EQ(p11->C_CreateObject(session, made, 3, &object), CKR_OK);

    trv_test::DirectModule direct;
    CK_SESSION_HANDLE direct_session = open_direct(direct);
    CK_OBJECT_HANDLE direct_object = direct.find(direct_session, CKO_DATA, label);

    CK_ATTRIBUTE empty[1] = {};
    struct Case {
        const char *what;
        std::function<CK_RV(CK_FUNCTION_LIST_PTR, CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR)> call;
    } cases[] = {
        {"C_CopyObject",
         [](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t) {
             CK_OBJECT_HANDLE copy;
             return f->C_CopyObject(s, o, t, 0, &copy);
         }},
        {"C_SetAttributeValue",
         [](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t) {
             return f->C_SetAttributeValue(s, o, t, 0);
         }},
        {"C_GetAttributeValue",
         [](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t) {
             return f->C_GetAttributeValue(s, o, t, 0);
         }},
        {"C_CreateObject",
         [](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR t) {
             CK_OBJECT_HANDLE made_now;
             return f->C_CreateObject(s, t, 0, &made_now);
         }},
        {"C_FindObjectsInit",
         [](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR t) {
             CK_RV rv = f->C_FindObjectsInit(s, t, 0);
             if (rv == CKR_OK)
                 f->C_FindObjectsFinal(s);
             return rv;
         }},
    };
    for (const Case &c : cases) {
        for (CK_ATTRIBUTE_PTR given : {(CK_ATTRIBUTE_PTR) nullptr, empty}) {
            SCOPED_TRACE(std::string(c.what) + (given ? " with an empty template" : " with a null template"));
            CK_RV module_rv = c.call(direct.operator->(), direct_session, direct_object, given);
            EXPECT_EQ(c.call(p11, session, object, given), module_rv);
            if (!given && std::string(c.what) == "C_CopyObject") {
                EXPECT_EQ(module_rv, CKR_ARGUMENTS_BAD) << "SoftHSM2 no longer shows the difference";
            }
        }
    }
    unsetenv("SOFTHSM2_CONF");
}

TEST_F(ClientOnSoftHsm, WrapTemplateReadsBackAsFromTheModuleItself)
{
    CK_MECHANISM gen{CKM_AES_KEY_GEN, nullptr, 0};
    CK_ULONG key_len = 16;
    CK_BBOOL yes = CK_TRUE;
    CK_KEY_TYPE aes = CKK_AES;
    char label[] = "wrapper";
    CK_ATTRIBUTE wrap_template[] = {{CKA_KEY_TYPE, &aes, sizeof(aes)}, {CKA_EXTRACTABLE, &yes, sizeof(yes)}};
    CK_ATTRIBUTE tmpl[] = {{CKA_VALUE_LEN, &key_len, sizeof(key_len)},
                           {CKA_TOKEN, &yes, sizeof(yes)},
                           {CKA_WRAP, &yes, sizeof(yes)},
                           {CKA_LABEL, label, sizeof(label) - 1},
                           {CKA_WRAP_TEMPLATE, wrap_template, sizeof(wrap_template)}};
    CK_OBJECT_HANDLE key;
    ASSERT_EQ(p11->C_GenerateKey(session, &gen, tmpl, 5, &key), CKR_OK);
    std::string through_client = read_template_attribute(p11, session, key, CKA_WRAP_TEMPLATE);
    std::string unwrap_through_client = read_template_attribute(p11, session, key, CKA_UNWRAP_TEMPLATE);

    trv_test::DirectModule direct;
    CK_SESSION_HANDLE direct_session = open_direct(direct);
    CK_OBJECT_HANDLE direct_key = direct.find(direct_session, CKO_SECRET_KEY, label);
    EXPECT_EQ(through_client, read_template_attribute(direct.operator->(), direct_session, direct_key,
                                                      CKA_WRAP_TEMPLATE));
    EXPECT_EQ(unwrap_through_client, read_template_attribute(direct.operator->(), direct_session, direct_key,
                                                             CKA_UNWRAP_TEMPLATE));
    EXPECT_NE(through_client.find("values rv=0 len=" + std::to_string(2 * sizeof(CK_ATTRIBUTE)) + " {100 8 31 0 0 0 0 0 0 0} {162 1 1}"),
              std::string::npos)
        << through_client;
    unsetenv("SOFTHSM2_CONF");
}

} // namespace
