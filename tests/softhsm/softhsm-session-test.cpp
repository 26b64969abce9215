/*
 * A realistic session against the daemon serving SoftHSM2, spoken at the
 * byte level through trv-wire: handshake, slots, token, mechanisms, a logged
 * in session, keys, encryption, signatures, digests, wrapping, derivation,
 * random bytes, and the end of the session.
 *
 * The reference is SoftHSM2 itself, loaded into this process on the same
 * token store: the daemon must give what the module gives, its ciphertexts
 * must decrypt and its signatures verify there, and the keys it generates
 * must be found there.  Each test starts from a fresh connection with a
 * logged-in read-write session.
 */
#include "direct-module.h"
#include "test-daemon.h"
#include "mechparam.h"
#include "trv-rpc.h"
#include "trv-wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>

using namespace trv_wire;
using trv_test::check;
using trv_test::DirectModule;
using trv_test::Module;
using trv_test::TestDaemon;
using trv_test::TokenSettings;
using trv_test::Transport;

/* The token the suite's daemon serves. */
TokenSettings session_token()
{
    TokenSettings token;
    // The slot search compares this label with each token's, so it has to be the label the store
    // is created with.
    token.label = "session-test";
    return token;
}

namespace {

/* DER of the P-256 curve's object identifier, as CKA_EC_PARAMS holds it. */
const Bytes kP256 = from_hex("06 08 2a 86 48 ce 3d 03 01 07");
// 51 bytes, which the digest test sends as a single part because its parts hold up to 300.
const Bytes kMessage = text_bytes("The quick brown fox jumps over the lazy dog, twice!");

// PKCS#11 text fields have a fixed length, are padded with blanks and carry no terminator. N comes
// from the array's type, so the padding is kept and compared as well.
template <size_t N> Bytes field(const CK_UTF8CHAR (&text)[N])
{
    return Bytes(text, text + N);
}

Bytes bytes_of(const std::vector<CK_BYTE> &v)
{
    return Bytes(v.begin(), v.end());
}

// A CK_BBOOL is a single byte, so the value is one byte long, unlike the numeric attributes made
// with ulong_value().
Attribute flag(uint32_t type, bool on)
{
    return Attribute::value(type, {static_cast<uint8_t>(on ? CK_TRUE : CK_FALSE)});
}

Attribute label(const std::string &text)
{
    return Attribute::value(CKA_LABEL, text_bytes(text));
}

/* The flattened form of a parameter structure that holds pointers. */
template <typename T> Bytes flattened(CK_MECHANISM_TYPE type, const T &param)
{
    NibBuffer out;
    nib_buffer_init_full(&out, 64, nib_buffer_std_realloc);
    CK_RV rv = trv_mech_param_flatten(type, &param, sizeof param, &out);
    // The bytes are copied out before the buffer is released, and the buffer is released before
    // check() looks at the code, so a failed flattening does not leave it allocated.
    Bytes bytes(out.data, out.data + out.length);
    nib_buffer_uninit(&out);
    check(rv, "trv_mech_param_flatten");
    return bytes;
}

// The daemon, the module loaded here and its logged-in session are shared by the whole suite,
// while each test has its own connection and daemon session. Token objects outlive the test that
// made them, so every test gives its keys a label of its own; a repeated label would make a search
// by label match more than one generation.
class SoftHsmSession : public ::testing::Test {
  protected:
    // An exception here is kept as text in setup_error_ instead of escaping, and SetUp then fails
    // each test with that reason.
    static void SetUpTestSuite()
    {
        try {
            /* On 127.0.0.1 at a port the system chooses, so that tests
             * running side by side never meet; on tls://, with certificates
             * made for the run, when TRV_SOFTHSM_TLS is set.  SOFTHSM2_CONF
             * is set here too, so that the module loaded for comparison
             * sees the same token. */
            const char *tls = getenv("TRV_SOFTHSM_TLS");
            rig_ = std::make_unique<TestDaemon>(Module::SoftHsm, trv_test::Env{},
                                                tls && *tls ? Transport::Tls : Transport::Tcp);
            rig_->use_token(token_);
            rig_->start();
            // Has to come before load(), since SoftHSM2 finds its token store through this
            // variable when it reads its configuration.
            setenv("SOFTHSM2_CONF", rig_->token()->conf().c_str(), 1);
            direct_ = std::make_unique<DirectModule>();
            direct_->load(TRV_SOFTHSM_MODULE);
            // The id is found through the module in this process but is also sent to the daemon,
            // which works because both see the same store and SoftHSM2 gives a token the same slot
            // id in each.
            slot_ = find_token_slot();
            // Login state belongs to a process, so the daemon's login does not count here; without
            // this one the private keys could not be found for comparison.
            direct_session_ = direct_->open_user_session(slot_, token_.user_pin);
        } catch (const std::exception &e) {
            setup_error_ = e.what();
        }
    }

    static void TearDownTestSuite()
    {
        // The module here is let go before the daemon stops. The rig itself goes last because its
        // exit status and log are still needed; it may be null when its construction failed.
        direct_.reset();
        if (rig_) {
            EXPECT_EQ(rig_->stop(), 0) << "the daemon did not shut down cleanly";
            if (::testing::UnitTest::GetInstance()->current_test_suite()->Failed())
                std::cerr << "daemon log (end):\n" << rig_->log_tail() << "\n";
        }
        rig_.reset();
    }

    /* The slot whose token carries the test's label, as SoftHSM2 reports it. */
    static CK_SLOT_ID find_token_slot()
    {
        // On input the count is the capacity of the array, on output the number of slots written.
        CK_ULONG count = 16;
        CK_SLOT_ID slots[16];
        check((*direct_)->C_GetSlotList(CK_TRUE, slots, &count), "C_GetSlotList");
        // The 12 characters of "session-test" are followed by 20 blanks to fill the 32-byte label
        // field.
        std::string padded = token_.label + std::string(32 - token_.label.size(), ' ');
        for (CK_ULONG i = 0; i < count; i++) {
            CK_TOKEN_INFO info;
            // A slot whose information cannot be read is passed over and does not end the search.
            // SoftHSM2 also lists a slot with an uninitialized token, which is why the label
            // decides and not the position.
            if ((*direct_)->C_GetTokenInfo(slots[i], &info) == CKR_OK &&
                std::string((const char *)info.label, 32) == padded)
                return slots[i];
        }
        throw std::runtime_error("no slot holds the test token");
    }

    void SetUp() override
    {
        // FAIL() returns from SetUp, and GoogleTest then skips the test body but still runs
        // TearDown, which is why that method asks whether the connection is open.
        if (!setup_error_.empty())
            FAIL() << "set-up: " << setup_error_;
        const char *tls = getenv("TRV_SOFTHSM_TLS");
        if (tls && *tls) {
            // rfind with position 0 can match only at the start, so this is a prefix test. It
            // keeps a run meant for TLS from passing over plain TCP.
            ASSERT_EQ(rig_->address().rfind("tls://", 0), 0u) << "not on tls://: " << rig_->address();
        }
        ASSERT_TRUE(rig_->open(connection_, 0x5eed0001)) << connection_.error();
        // The handshake is the first request on the connection; the session and login calls follow
        // it.
        Response hello = calls_.ok(handshake_request());
        EXPECT_TRUE(hello.read_all_fields()) << "the handshake's response has no fields";
        session_ = calls_.ok(Request(TRV_RPC_CALL_C_OpenSession).u(slot_).u(CKF_SERIAL_SESSION | CKF_RW_SESSION)).u();
        const Bytes pin = text_bytes(token_.user_pin);
        // Sent with ok(), so a user who is still logged in would fail the set-up. It relies on the
        // previous test's TearDown having ended that test's sessions.
        calls_.ok(Request(TRV_RPC_CALL_C_Login).u(session_).u(CKU_USER).ay(pin));
    }

    void TearDown() override
    {
        // Closes the sessions this test left open, which also ends the login, so that the next
        // test can log in afresh. rv() is used so that an error code does not throw out of the
        // tear-down.
        if (connection_.is_open())
            calls_.rv(Request(TRV_RPC_CALL_C_Finalize));
    }

    /* ---- keys, made through the daemon as token objects so that the
     * module in this process finds them too ---- */

    uint64_t generate_aes_key(const std::string &name)
    {
        // CKA_VALUE_LEN 32 makes an AES-256 key. CKA_PRIVATE is left to the module's default, and
        // the logout test depends on the key being private. As the value is sensitive, tests
        // compare what the key does and not its bytes.
        return calls_
            .ok(Request(TRV_RPC_CALL_C_GenerateKey)
                    .u(session_)
                    .M(CKM_AES_KEY_GEN)
                    .aA({Attribute::ulong_value(CKA_CLASS, CKO_SECRET_KEY),
                         Attribute::ulong_value(CKA_KEY_TYPE, CKK_AES),
                         Attribute::ulong_value(CKA_VALUE_LEN, 32), flag(CKA_TOKEN, true), label(name),
                         flag(CKA_ENCRYPT, true), flag(CKA_DECRYPT, true), flag(CKA_WRAP, true),
                         flag(CKA_UNWRAP, true), flag(CKA_SENSITIVE, true)}))
            .u();
    }

    /* Public and private handle of a P-256 key pair. */
    std::pair<uint64_t, uint64_t> generate_ec_pair(const std::string &name)
    {
        // The first template is for the public key and the second for the private key; swapping
        // them would put CKA_SIGN and CKA_DERIVE on the wrong half.
        Response r = calls_.ok(Request(TRV_RPC_CALL_C_GenerateKeyPair)
                                   .u(session_)
                                   .M(CKM_EC_KEY_PAIR_GEN)
                                   .aA({Attribute::value(CKA_EC_PARAMS, kP256), flag(CKA_TOKEN, true),
                                        label(name), flag(CKA_VERIFY, true)})
                                   .aA({flag(CKA_TOKEN, true), label(name), flag(CKA_PRIVATE, true),
                                        flag(CKA_SENSITIVE, true), flag(CKA_SIGN, true),
                                        flag(CKA_DERIVE, true)}));
        uint64_t pub = r.u();
        uint64_t priv = r.u();
        // Reading past the last field or leaving one unread both show up here, so the response
        // must hold exactly two handles.
        EXPECT_TRUE(r.ok() && r.at_end());
        return {pub, priv};
    }

    /* C_GetAttributeValue as applications call it: the lengths first, then
     * the values.  `module_rv` receives the code of the second call. */
    std::vector<AttributeOut> attributes(uint64_t object, const std::vector<uint32_t> &types,
                                         uint64_t *module_rv = nullptr)
    {
        std::vector<AttributeRequest> query;
        for (uint32_t type : types)
            query.push_back({type, 0});
        Response lengths = calls_.ok(Request(TRV_RPC_CALL_C_GetAttributeValue).u(session_).u(object).fA(query));
        std::vector<AttributeOut> sized = lengths.aA();
        // Takes the module's code off the response without judging it: a sensitive attribute gives
        // an error code here although the other lengths are good.
        lengths.u();
        EXPECT_EQ(sized.size(), types.size());
        // The size check above does not stop the method, so the loop is bounded by both vectors.
        // An entry that is not valid keeps length 0 and so asks for no room in the second call.
        for (size_t i = 0; i < query.size() && i < sized.size(); i++)
            query[i].length = sized[i].valid ? sized[i].length : 0;
        // ok() accepts this even when the module refused an attribute, because that code travels
        // inside a regular response; the caller gets it through module_rv.
        Response values = calls_.ok(Request(TRV_RPC_CALL_C_GetAttributeValue).u(session_).u(object).fA(query));
        std::vector<AttributeOut> out = values.aA();
        uint64_t rv = values.u();
        EXPECT_TRUE(values.ok() && values.at_end());
        if (module_rv)
            *module_rv = rv;
        return out;
    }

    Bytes attribute(uint64_t object, uint32_t type)
    {
        uint64_t rv = 0;
        std::vector<AttributeOut> out = attributes(object, {type}, &rv);
        // For a single value that must be readable. A test that expects a refusal calls
        // attributes() and looks at the code itself.
        if (rv != CKR_OK || out.size() != 1 || !out[0].data)
            throw std::runtime_error("attribute not readable through the daemon");
        return *out[0].data;
    }

    /* ---- operations through the daemon ---- */

    Bytes daemon_crypt(uint32_t init, uint32_t run, uint32_t mechanism, const Bytes &param, uint64_t key,
                       const Bytes &input)
    {
        // Serves encryption, decryption and signing alike, since each is an Init with mechanism
        // and key followed by one call from input to output. `init` and `run` must belong to the
        // same operation, and `param` is empty for a mechanism without parameters.
        calls_.ok(Request(init).u(session_).M(mechanism, param).u(key));
        // The lambda builds the complete request, input included, for whatever capacity fetch()
        // passes in; the Init above is sent only once and covers them all.
        return calls_.fetch([&](uint32_t capacity) { return Request(run).u(session_).ay(input).fy(capacity); });
    }

    Bytes daemon_digest(uint32_t mechanism, const Bytes &data)
    {
        // A digest takes no key, so daemon_crypt() with its key argument does not fit.
        calls_.ok(Request(TRV_RPC_CALL_C_DigestInit).u(session_).M(mechanism));
        return calls_.fetch(
            [&](uint32_t capacity) { return Request(TRV_RPC_CALL_C_Digest).u(session_).ay(data).fy(capacity); });
    }

    /* ---- the same operations on the module in this process ---- */

    static Bytes direct_crypt(bool encrypt, CK_MECHANISM mechanism, CK_OBJECT_HANDLE key, const Bytes &input)
    {
        CK_FUNCTION_LIST_PTR m = direct_->operator->();
        // The PKCS#11 functions take pointers to non-const data even for input.
        CK_BYTE_PTR in = const_cast<CK_BYTE_PTR>(input.data());
        // Room for output longer than the input: GCM adds a 16-byte tag, so 32 bytes become 48,
        // well within the 96 given here.
        std::vector<CK_BYTE> out(input.size() + 64);
        CK_ULONG len = out.size();
        if (encrypt) {
            check(m->C_EncryptInit(direct_session_, &mechanism, key), "C_EncryptInit");
            check(m->C_Encrypt(direct_session_, in, input.size(), out.data(), &len), "C_Encrypt");
        } else {
            check(m->C_DecryptInit(direct_session_, &mechanism, key), "C_DecryptInit");
            check(m->C_Decrypt(direct_session_, in, input.size(), out.data(), &len), "C_Decrypt");
        }
        // The module has set len to the number of bytes it wrote; the unused rest of the buffer is
        // cut off.
        return Bytes(out.begin(), out.begin() + len);
    }

    static Bytes direct_digest(CK_MECHANISM_TYPE type, const Bytes &data)
    {
        CK_MECHANISM mechanism = {type, nullptr, 0};
        // 64 bytes hold a SHA-512 digest, the longest the tests ask for.
        CK_BYTE out[64];
        CK_ULONG len = sizeof out;
        check((*direct_)->C_DigestInit(direct_session_, &mechanism), "C_DigestInit");
        check((*direct_)->C_Digest(direct_session_, const_cast<CK_BYTE_PTR>(data.data()), data.size(), out, &len),
              "C_Digest");
        return Bytes(out, out + len);
    }

    static inline TokenSettings token_ = session_token();
    static inline std::unique_ptr<TestDaemon> rig_;
    static inline std::unique_ptr<DirectModule> direct_;
    static inline CK_SLOT_ID slot_ = 0;
    static inline CK_SESSION_HANDLE direct_session_ = CK_INVALID_HANDLE;
    // Empty means the suite's set-up succeeded.
    static inline std::string setup_error_;

    // Declared before calls_, which is initialized with it; members are initialized in the order
    // of declaration.
    Connection connection_;
    CheckedCalls calls_{connection_};
    uint64_t session_ = 0;
};

TEST_F(SoftHsmSession, ModuleSlotAndTokenInformationAreTheModules)
{
    CK_INFO info;
    check((*direct_)->C_GetInfo(&info), "C_GetInfo");
    // Each read takes the next field of the response, so the expectations stand in the order of
    // the fields and cannot be rearranged. The at_end() check after them catches a field too many.
    Response r = calls_.ok(Request(TRV_RPC_CALL_C_GetInfo));
    Version cryptoki = r.v();
    EXPECT_EQ(cryptoki.major, info.cryptokiVersion.major);
    EXPECT_EQ(cryptoki.minor, info.cryptokiVersion.minor);
    EXPECT_EQ(r.s(), field(info.manufacturerID));
    EXPECT_EQ(r.u(), info.flags);
    EXPECT_EQ(r.s(), field(info.libraryDescription));
    Version library = r.v();
    EXPECT_EQ(library.major, info.libraryVersion.major);
    EXPECT_EQ(library.minor, info.libraryVersion.minor);
    EXPECT_TRUE(r.ok() && r.at_end());

    /* The slot list, length first.  SoftHSM2's slot ids are large numbers
     * and must come through whole. */
    CK_SLOT_ID ids[16];
    CK_ULONG count = 16;
    check((*direct_)->C_GetSlotList(CK_TRUE, ids, &count), "C_GetSlotList");
    // Capacity 0 is the length query: the count comes back without any ids, and the second request
    // then asks for exactly that many.
    UlongArrayOut needed = calls_.ok(Request(TRV_RPC_CALL_C_GetSlotList).y(CK_TRUE).fu(0)).au();
    EXPECT_FALSE(needed.has_data);
    ASSERT_EQ(needed.count, count);
    UlongArrayOut slots = calls_.ok(Request(TRV_RPC_CALL_C_GetSlotList).y(CK_TRUE).fu(needed.count)).au();
    // Compares the order as well as the ids.
    EXPECT_EQ(slots.values, std::vector<uint64_t>(ids, ids + count));
    EXPECT_NE(std::find(slots.values.begin(), slots.values.end(), slot_), slots.values.end());

    CK_SLOT_INFO slot;
    check((*direct_)->C_GetSlotInfo(slot_, &slot), "C_GetSlotInfo");
    r = calls_.ok(Request(TRV_RPC_CALL_C_GetSlotInfo).u(slot_));
    EXPECT_EQ(r.s(), field(slot.slotDescription));
    EXPECT_EQ(r.s(), field(slot.manufacturerID));
    EXPECT_EQ(r.u(), slot.flags);
    // The two initializers run from left to right, so the hardware version is read before the
    // firmware version.
    Version hw = r.v(), fw = r.v();
    EXPECT_EQ(hw.major, slot.hardwareVersion.major);
    EXPECT_EQ(fw.minor, slot.firmwareVersion.minor);
    EXPECT_TRUE(r.ok() && r.at_end());

    /* Token information, but for the session counts, which are this
     * process's and the daemon's own, and the clock. */
    CK_TOKEN_INFO tok;
    check((*direct_)->C_GetTokenInfo(slot_, &tok), "C_GetTokenInfo");
    r = calls_.ok(Request(TRV_RPC_CALL_C_GetTokenInfo).u(slot_));
    EXPECT_EQ(r.s(), field(tok.label));
    EXPECT_EQ(r.s(), field(tok.manufacturerID));
    EXPECT_EQ(r.s(), field(tok.model));
    EXPECT_EQ(r.s(), field(tok.serialNumber));
    EXPECT_EQ(r.u(), tok.flags);
    EXPECT_EQ(r.u(), tok.ulMaxSessionCount);
    // Read and dropped: the current session count lies between the two limits, and skipping the
    // read would shift every later field by one. The same goes for the read-write count below.
    r.u();
    EXPECT_EQ(r.u(), tok.ulMaxRwSessionCount);
    r.u();
    // Listed in the order of the response, the maximum PIN length before the minimum.
    const CK_ULONG rest[] = {tok.ulMaxPinLen, tok.ulMinPinLen, tok.ulTotalPublicMemory, tok.ulFreePublicMemory,
                             tok.ulTotalPrivateMemory, tok.ulFreePrivateMemory};
    for (CK_ULONG expected : rest)
        EXPECT_EQ(r.u(), expected);
    hw = r.v();
    fw = r.v();
    EXPECT_EQ(hw.major, tok.hardwareVersion.major);
    EXPECT_EQ(fw.major, tok.firmwareVersion.major);
    // The clock moves between the two calls, so only the length of the field, 16 characters, is
    // compared.
    EXPECT_EQ(r.s().size(), sizeof tok.utcTime);
    EXPECT_TRUE(r.ok() && r.at_end());

    /* The session the fixture opened: on that slot, read-write, user. */
    r = calls_.ok(Request(TRV_RPC_CALL_C_GetSessionInfo).u(session_));
    EXPECT_EQ(r.u(), slot_);
    // This state is reached only by a read-write session after a user login, so it confirms that
    // the login in SetUp took effect.
    EXPECT_EQ(r.u(), (uint64_t)CKS_RW_USER_FUNCTIONS);
    EXPECT_EQ(r.u(), (uint64_t)(CKF_SERIAL_SESSION | CKF_RW_SESSION));
}

TEST_F(SoftHsmSession, MechanismsAreTheModules)
{
    CK_MECHANISM_TYPE types[256];
    CK_ULONG count = 256;
    check((*direct_)->C_GetMechanismList(slot_, types, &count), "C_GetMechanismList");

    UlongArrayOut needed = calls_.ok(Request(TRV_RPC_CALL_C_GetMechanismList).u(slot_).fu(0)).au();
    EXPECT_FALSE(needed.has_data);
    // Stops the test on a difference, because this count is the capacity of the full request
    // below.
    ASSERT_EQ(needed.count, count);
    /* Too small a list: a regular answer with the count it needs. */
    UlongArrayOut short_list = calls_.ok(Request(TRV_RPC_CALL_C_GetMechanismList).u(slot_).fu(1)).au();
    EXPECT_FALSE(short_list.has_data);
    EXPECT_EQ(short_list.count, count);
    UlongArrayOut list = calls_.ok(Request(TRV_RPC_CALL_C_GetMechanismList).u(slot_).fu(needed.count)).au();
    ASSERT_EQ(list.values, std::vector<uint64_t>(types, types + count));

    // Each of these is used by another test of the suite, so a mechanism the module lacks is named
    // here.
    const CK_MECHANISM_TYPE used[] = {CKM_AES_KEY_GEN, CKM_AES_CBC,   CKM_AES_GCM,        CKM_AES_KEY_WRAP,
                                      CKM_SHA256,      CKM_ECDSA,     CKM_EC_KEY_PAIR_GEN, CKM_ECDH1_DERIVE,
                                      CKM_GENERIC_SECRET_KEY_GEN};
    for (CK_MECHANISM_TYPE type : used) {
        // Names the mechanism in any failure message from this round of the loop.
        SCOPED_TRACE("mechanism 0x" + to_hex(be32((uint32_t)type)));
        EXPECT_NE(std::find(list.values.begin(), list.values.end(), type), list.values.end());
        CK_MECHANISM_INFO info = {}; // SoftHSM2 ORs its flags into what is there
        check((*direct_)->C_GetMechanismInfo(slot_, type, &info), "C_GetMechanismInfo");
        Response r = calls_.ok(Request(TRV_RPC_CALL_C_GetMechanismInfo).u(slot_).u(type));
        EXPECT_EQ(r.u(), info.ulMinKeySize);
        EXPECT_EQ(r.u(), info.ulMaxKeySize);
        EXPECT_EQ(r.u(), info.flags);
        EXPECT_TRUE(r.ok() && r.at_end());
    }
}

TEST_F(SoftHsmSession, FindsGeneratedKeysAndKeepsSensitiveValuesBack)
{
    auto [pub, priv] = generate_ec_pair("ec-find");

    /* Both halves carry the label; the private one is the handle the
     * generation returned. */
    calls_.ok(Request(TRV_RPC_CALL_C_FindObjectsInit).u(session_).aA({label("ec-find")}));
    // Room for 8 handles where 2 are expected, so that a surplus object would be seen and not cut
    // off.
    UlongArrayOut found = calls_.ok(Request(TRV_RPC_CALL_C_FindObjects).u(session_).fu(8)).au();
    calls_.ok(Request(TRV_RPC_CALL_C_FindObjectsFinal).u(session_));
    std::vector<uint64_t> handles = found.values;
    // The order in which a search returns objects is not defined, so both lists are sorted before
    // they are compared.
    std::sort(handles.begin(), handles.end());
    std::vector<uint64_t> generated = {pub, priv};
    std::sort(generated.begin(), generated.end());
    EXPECT_EQ(handles, generated);

    // Possible only because the Final call ended the first search; a session holds one search at a
    // time. The added class leaves just the private half.
    calls_.ok(Request(TRV_RPC_CALL_C_FindObjectsInit)
                  .u(session_)
                  .aA({Attribute::ulong_value(CKA_CLASS, CKO_PRIVATE_KEY), label("ec-find")}));
    found = calls_.ok(Request(TRV_RPC_CALL_C_FindObjects).u(session_).fu(8)).au();
    calls_.ok(Request(TRV_RPC_CALL_C_FindObjectsFinal).u(session_));
    EXPECT_EQ(found.values, std::vector<uint64_t>{priv});

    /* The token objects are the module's: found there with the same point. */
    CK_OBJECT_HANDLE direct_pub = direct_->find(direct_session_, CKO_PUBLIC_KEY, "ec-find");
    EXPECT_EQ(attribute(pub, CKA_EC_POINT), bytes_of(direct_->attribute(direct_session_, direct_pub, CKA_EC_POINT)));
    EXPECT_EQ(attribute(pub, CKA_EC_PARAMS), kP256);

    /* The private value is sensitive: the template comes back with that
     * entry unavailable and the module's 0x11 after it, as a regular
     * response; the readable entries are filled. */
    uint64_t rv = 0;
    // The sensitive attribute is put between two readable ones, to show that a refusal does not
    // disturb the entries before or after it.
    std::vector<AttributeOut> out = attributes(priv, {CKA_KEY_TYPE, CKA_VALUE, CKA_LABEL}, &rv);
    EXPECT_EQ(rv, (uint64_t)CKR_ATTRIBUTE_SENSITIVE);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].data, Attribute::ulong_value(CKA_KEY_TYPE, CKK_EC).data);
    EXPECT_EQ(out[1].type, (uint32_t)CKA_VALUE);
    EXPECT_FALSE(out[1].valid);
    EXPECT_EQ(out[2].data, text_bytes("ec-find"));
}

TEST_F(SoftHsmSession, AesCiphertextsDecryptInTheModule)
{
    uint64_t key = generate_aes_key("aes-crypt");
    CK_OBJECT_HANDLE direct_key = direct_->find(direct_session_, CKO_SECRET_KEY, "aes-crypt");
    // 32 bytes, two whole AES blocks: CKM_AES_CBC adds no padding and takes only multiples of 16,
    // and this is also why the ciphertext has the length of the plaintext.
    const Bytes plain = text_bytes("0123456789abcdef0123456789ABCDEF");

    /* CBC: the IV is the parameter's bytes as they stand. */
    Bytes iv = from_hex("000102030405060708090a0b0c0d0e0f");
    Bytes cbc = daemon_crypt(TRV_RPC_CALL_C_EncryptInit, TRV_RPC_CALL_C_Encrypt, CKM_AES_CBC, iv, key, plain);
    EXPECT_EQ(cbc.size(), plain.size());
    CK_MECHANISM direct_cbc = {CKM_AES_CBC, iv.data(), iv.size()};
    EXPECT_EQ(direct_crypt(false, direct_cbc, direct_key, cbc), plain);
    EXPECT_EQ(daemon_crypt(TRV_RPC_CALL_C_DecryptInit, TRV_RPC_CALL_C_Decrypt, CKM_AES_CBC, iv, key, cbc), plain);

    /* The same encryption in parts gives the same ciphertext. */
    calls_.ok(Request(TRV_RPC_CALL_C_EncryptInit).u(session_).M(CKM_AES_CBC, iv).u(key));
    Bytes parts;
    // The cut at 20 is deliberately off the block boundary. The first part completes one block and
    // leaves 4 bytes waiting in the module; the 12 bytes of the second part complete the other
    // block.
    for (const Bytes &part : {Bytes(plain.begin(), plain.begin() + 20), Bytes(plain.begin() + 20, plain.end())}) {
        Bytes out = calls_.fetch([&](uint32_t capacity) {
            return Request(TRV_RPC_CALL_C_EncryptUpdate).u(session_).ay(part).fy(capacity);
        });
        parts.insert(parts.end(), out.begin(), out.end());
    }
    // No plaintext is left over at this point, but the Final call is still needed to end the
    // operation before the session can encrypt again.
    Bytes last = calls_.fetch(
        [&](uint32_t capacity) { return Request(TRV_RPC_CALL_C_EncryptFinal).u(session_).fy(capacity); });
    parts.insert(parts.end(), last.begin(), last.end());
    EXPECT_EQ(parts, cbc);

    /* GCM: the parameters hold pointers and travel flattened; the module
     * here decrypts with the same IV and additional data. */
    Bytes gcm_iv = from_hex("cafebabefacedbaddecaf888");
    Bytes aad = text_bytes("header");
    // The IV is 12 bytes, given once in bytes and once as 96 bits; the tag length is in bits too,
    // and 128 means 16 bytes.
    CK_GCM_PARAMS gcm = {gcm_iv.data(), gcm_iv.size(), 96, aad.data(), aad.size(), 128};
    Bytes param = flattened(CKM_AES_GCM, gcm);
    Bytes sealed = daemon_crypt(TRV_RPC_CALL_C_EncryptInit, TRV_RPC_CALL_C_Encrypt, CKM_AES_GCM, param, key, plain);
    // The tag is appended to the ciphertext: 32 + 16 = 48 bytes.
    EXPECT_EQ(sealed.size(), plain.size() + 16);
    // Within one process the structure can be passed as it is, pointers included, so no flattening
    // is needed.
    CK_MECHANISM direct_gcm = {CKM_AES_GCM, &gcm, sizeof gcm};
    EXPECT_EQ(direct_crypt(false, direct_gcm, direct_key, sealed), plain);
    // With key, IV, additional data and plaintext all equal, GCM gives equal output, so the two
    // results can be compared byte for byte.
    EXPECT_EQ(direct_crypt(true, direct_gcm, direct_key, plain), sealed);
    EXPECT_EQ(daemon_crypt(TRV_RPC_CALL_C_DecryptInit, TRV_RPC_CALL_C_Decrypt, CKM_AES_GCM, param, key, sealed),
              plain);
}

TEST_F(SoftHsmSession, EcdsaSignaturesVerifyInTheModule)
{
    auto [pub, priv] = generate_ec_pair("ec-sign");
    // CKM_ECDSA signs a hash the caller has already made, so the message is digested first.
    Bytes digest = daemon_digest(CKM_SHA256, kMessage);

    Bytes signature = daemon_crypt(TRV_RPC_CALL_C_SignInit, TRV_RPC_CALL_C_Sign, CKM_ECDSA, {}, priv, digest);
    // Two numbers of 32 bytes each, r and s, one after the other.
    EXPECT_EQ(signature.size(), 64u);

    CK_OBJECT_HANDLE direct_pub = direct_->find(direct_session_, CKO_PUBLIC_KEY, "ec-sign");
    CK_MECHANISM ecdsa = {CKM_ECDSA, nullptr, 0};
    // ECDSA signatures normally differ from one signing to the next, so the module here verifies
    // this one instead of making its own to compare.
    check((*direct_)->C_VerifyInit(direct_session_, &ecdsa, direct_pub), "C_VerifyInit");
    check((*direct_)->C_Verify(direct_session_, digest.data(), digest.size(), signature.data(), signature.size()),
          "C_Verify");

    /* The daemon's verification: the outcome is the call's code. */
    Bytes forged = signature;
    // Flips one bit within r. The length stays 64, so the module has to refuse the value and not
    // the size.
    forged[10] ^= 0x01;
    const struct {
        const char *what;
        const Bytes &signature;
        uint64_t rv;
    } cases[] = {
        {"its own signature", signature, CKR_OK},
        {"a changed signature", forged, CKR_SIGNATURE_INVALID},
    };
    for (const auto &c : cases) {
        // C_Verify ends the operation whatever the outcome, so each case needs its own Init.
        calls_.ok(Request(TRV_RPC_CALL_C_VerifyInit).u(session_).M(CKM_ECDSA).u(pub));
        EXPECT_EQ(calls_.rv(Request(TRV_RPC_CALL_C_Verify).u(session_).ay(digest).ay(c.signature)), c.rv) << c.what;
    }
}

TEST_F(SoftHsmSession, DigestsInOneAndSeveralPartsAreTheModules)
{
    Bytes long_data = repeat(0xa5, 1000);
    const struct {
        CK_MECHANISM_TYPE mechanism;
        const Bytes &data;
    } cases[] = {
        {CKM_SHA256, kMessage}, {CKM_SHA256, long_data}, {CKM_SHA_1, long_data}, {CKM_SHA512, kMessage},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("mechanism 0x" + to_hex(be32((uint32_t)c.mechanism)) + ", " + std::to_string(c.data.size()) +
                     " bytes");
        Bytes expected = direct_digest(c.mechanism, c.data);
        EXPECT_EQ(daemon_digest(c.mechanism, c.data), expected);

        calls_.ok(Request(TRV_RPC_CALL_C_DigestInit).u(session_).M(c.mechanism));
        // 1000 bytes go as 300, 300, 300 and 100; the min() below keeps the last part from running
        // past the end.
        for (size_t at = 0; at < c.data.size(); at += 300) {
            Bytes part(c.data.begin() + at, c.data.begin() + std::min(at + 300, c.data.size()));
            calls_.ok(Request(TRV_RPC_CALL_C_DigestUpdate).u(session_).ay(part));
        }
        EXPECT_EQ(calls_.fetch([&](uint32_t capacity) {
            return Request(TRV_RPC_CALL_C_DigestFinal).u(session_).fy(capacity);
        }),
                  expected);
    }
    // A published test value for SHA-256, so this check does not depend on the module that is the
    // reference elsewhere.
    EXPECT_EQ(to_hex(daemon_digest(CKM_SHA256, text_bytes("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(SoftHsmSession, WrappedKeysUnwrapHereAndInTheModule)
{
    uint64_t wrapping = generate_aes_key("aes-wrap");
    // Without CKA_TOKEN this is a session object. It has to be extractable to be wrapped at all,
    // and not sensitive so that its value can be read for comparison.
    uint64_t secret = calls_
                          .ok(Request(TRV_RPC_CALL_C_GenerateKey)
                                  .u(session_)
                                  .M(CKM_GENERIC_SECRET_KEY_GEN)
                                  .aA({Attribute::ulong_value(CKA_CLASS, CKO_SECRET_KEY),
                                       Attribute::ulong_value(CKA_KEY_TYPE, CKK_GENERIC_SECRET),
                                       Attribute::ulong_value(CKA_VALUE_LEN, 32), flag(CKA_SENSITIVE, false),
                                       flag(CKA_EXTRACTABLE, true)}))
                          .u();
    Bytes value = attribute(secret, CKA_VALUE);
    ASSERT_EQ(value.size(), 32u);

    Bytes wrapped = calls_.fetch([&](uint32_t capacity) {
        return Request(TRV_RPC_CALL_C_WrapKey).u(session_).M(CKM_AES_KEY_WRAP).u(wrapping).u(secret).fy(capacity);
    });
    // AES key wrap adds one 8-byte block for its integrity check: 32 + 8 = 40 bytes.
    EXPECT_EQ(wrapped.size(), value.size() + 8);

    // No CKA_VALUE_LEN, since the length follows from the unwrapped data. The last two flags again
    // let the value be read.
    const std::vector<Attribute> unwrapped_template = {
        Attribute::ulong_value(CKA_CLASS, CKO_SECRET_KEY), Attribute::ulong_value(CKA_KEY_TYPE, CKK_GENERIC_SECRET),
        flag(CKA_SENSITIVE, false), flag(CKA_EXTRACTABLE, true)};
    uint64_t unwrapped = calls_
                             .ok(Request(TRV_RPC_CALL_C_UnwrapKey)
                                     .u(session_)
                                     .M(CKM_AES_KEY_WRAP)
                                     .u(wrapping)
                                     .ay(wrapped)
                                     .aA(unwrapped_template))
                             .u();
    EXPECT_EQ(attribute(unwrapped, CKA_VALUE), value);

    /* The module here unwraps the daemon's bytes with the same key. */
    CK_OBJECT_HANDLE direct_wrapping = direct_->find(direct_session_, CKO_SECRET_KEY, "aes-wrap");
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_GENERIC_SECRET;
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_KEY_TYPE, &type, sizeof type},
                           {CKA_SENSITIVE, &no, sizeof no},
                           {CKA_EXTRACTABLE, &yes, sizeof yes}};
    CK_MECHANISM kw = {CKM_AES_KEY_WRAP, nullptr, 0};
    CK_OBJECT_HANDLE direct_key = CK_INVALID_HANDLE;
    check((*direct_)->C_UnwrapKey(direct_session_, &kw, direct_wrapping, wrapped.data(), wrapped.size(), tmpl, 4,
                                  &direct_key),
          "C_UnwrapKey");
    EXPECT_EQ(bytes_of(direct_->attribute(direct_session_, direct_key, CKA_VALUE)), value);
}

TEST_F(SoftHsmSession, EcdhSecretIsTheModulesToo)
{
    auto [pub, priv] = generate_ec_pair("ecdh-daemon");
    // Read as the module stores it and passed on unchanged to the derivation in this process; the
    // other party's point is treated the same way.
    Bytes our_point = attribute(pub, CKA_EC_POINT);

    /* The other party: a key pair of the module in this process. */
    CK_MECHANISM gen = {CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pub_tmpl[] = {{CKA_EC_PARAMS, const_cast<uint8_t *>(kP256.data()), kP256.size()}};
    // Without CKA_DERIVE the module could refuse to use this key in C_DeriveKey.
    CK_ATTRIBUTE priv_tmpl[] = {{CKA_DERIVE, &yes, sizeof yes}};
    CK_OBJECT_HANDLE their_pub, their_priv;
    check((*direct_)->C_GenerateKeyPair(direct_session_, &gen, pub_tmpl, 1, priv_tmpl, 1, &their_pub, &their_priv),
          "C_GenerateKeyPair");
    std::vector<CK_BYTE> their_point = direct_->attribute(direct_session_, their_pub, CKA_EC_POINT);

    /* The daemon's side: the derive parameters travel flattened. */
    CK_ECDH1_DERIVE_PARAMS params = {CKD_NULL, 0, nullptr, their_point.size(), their_point.data()};
    uint64_t derived = calls_
                           .ok(Request(TRV_RPC_CALL_C_DeriveKey)
                                   .u(session_)
                                   .M(CKM_ECDH1_DERIVE, flattened(CKM_ECDH1_DERIVE, params))
                                   .u(priv)
                                   .aA({Attribute::ulong_value(CKA_CLASS, CKO_SECRET_KEY),
                                        Attribute::ulong_value(CKA_KEY_TYPE, CKK_GENERIC_SECRET),
                                        Attribute::ulong_value(CKA_VALUE_LEN, 32), flag(CKA_SENSITIVE, false),
                                        flag(CKA_EXTRACTABLE, true)}))
                           .u();
    Bytes ours = attribute(derived, CKA_VALUE);
    ASSERT_EQ(ours.size(), 32u);

    /* The other side derives the same secret from the daemon's public point. */
    CK_ECDH1_DERIVE_PARAMS mirror = {CKD_NULL, 0, nullptr, our_point.size(), our_point.data()};
    CK_MECHANISM ecdh = {CKM_ECDH1_DERIVE, &mirror, sizeof mirror};
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_GENERIC_SECRET;
    CK_ULONG len = 32;
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_KEY_TYPE, &type, sizeof type},
                           {CKA_VALUE_LEN, &len, sizeof len},
                           {CKA_SENSITIVE, &no, sizeof no},
                           {CKA_EXTRACTABLE, &yes, sizeof yes}};
    CK_OBJECT_HANDLE theirs = CK_INVALID_HANDLE;
    check((*direct_)->C_DeriveKey(direct_session_, &ecdh, their_priv, tmpl, 5, &theirs), "C_DeriveKey");
    // Both values are readable only because the two templates mark the derived key extractable and
    // not sensitive.
    EXPECT_EQ(bytes_of(direct_->attribute(direct_session_, theirs, CKA_VALUE)), ours);
}

TEST_F(SoftHsmSession, RandomBytesComeInTheNumberAsked)
{
    const struct {
        uint32_t asked;
    } cases[] = {{1}, {32}, {4096}};
    for (const auto &c : cases) {
        ByteArrayOut out = calls_.ok(Request(TRV_RPC_CALL_C_GenerateRandom).u(session_).fy(c.asked)).ay();
        EXPECT_TRUE(out.has_data);
        EXPECT_EQ(out.data.size(), c.asked);
    }
    ByteArrayOut a = calls_.ok(Request(TRV_RPC_CALL_C_GenerateRandom).u(session_).fy(32)).ay();
    ByteArrayOut b = calls_.ok(Request(TRV_RPC_CALL_C_GenerateRandom).u(session_).fy(32)).ay();
    // Two equal results of 32 random bytes are too unlikely to occur by chance, so equality would
    // mean that an answer was repeated.
    EXPECT_NE(a.data, b.data);
}

TEST_F(SoftHsmSession, SessionEndsWithLogoutCloseAndFinalize)
{
    /* Logging out leaves a public read-write session, to which SoftHSM2's
     * private objects do not exist. */
    uint64_t key = generate_aes_key("aes-logout");
    calls_.ok(Request(TRV_RPC_CALL_C_Logout).u(session_));
    Response info = calls_.ok(Request(TRV_RPC_CALL_C_GetSessionInfo).u(session_));
    // Skips the slot id, the first field, to reach the session's state.
    info.u();
    EXPECT_EQ(info.u(), (uint64_t)CKS_RW_PUBLIC_SESSION);
    // The 16-byte IV has the length CBC needs, so the parameter gives no reason for refusal and
    // the code is about the key handle.
    EXPECT_EQ(calls_.rv(Request(TRV_RPC_CALL_C_EncryptInit).u(session_).M(CKM_AES_CBC, repeat(0, 16)).u(key)),
              (uint64_t)CKR_OBJECT_HANDLE_INVALID);

    calls_.ok(Request(TRV_RPC_CALL_C_CloseSession).u(session_));
    EXPECT_EQ(calls_.rv(Request(TRV_RPC_CALL_C_GetSessionInfo).u(session_)), (uint64_t)CKR_SESSION_HANDLE_INVALID);

    /* The client's C_Finalize closes the sessions on the token, and the
     * connection goes on serving. */
    uint64_t other = calls_.ok(Request(TRV_RPC_CALL_C_OpenSession).u(slot_).u(CKF_SERIAL_SESSION)).u();
    calls_.ok(Request(TRV_RPC_CALL_C_Finalize));
    EXPECT_EQ(calls_.rv(Request(TRV_RPC_CALL_C_GetSessionInfo).u(other)), (uint64_t)CKR_SESSION_HANDLE_INVALID);
    // Sent after C_Finalize on the same connection. TearDown will send C_Finalize once more, and
    // its rv() accepts whatever code that returns.
    EXPECT_EQ(calls_.rv(Request(TRV_RPC_CALL_C_GetInfo)), (uint64_t)CKR_OK);
}

} // namespace
