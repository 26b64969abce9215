/*
 * The daemon under valgrind's memcheck, serving SoftHSM2 through a short
 * session spoken over the wire client: keys, signatures, encryption,
 * digests, objects, the error paths of undecodable requests and refused
 * sizes, and clients that leave mid-frame.  After SIGTERM valgrind must
 * report no invalid read or write and no definite leak of the daemon's own
 * (SoftHSM2's and OpenSSL's are suppressed, valgrind/softhsm.supp says
 * why); it turns any report into exit status 1.
 */
#include "test-daemon.h"
#include "request-catalogue.h"
#include "wire-session.h"

#include "trv-rpc.h"

#include <gtest/gtest.h>

using namespace trv_wire;
using namespace trv_reliability;
using namespace trv_test;

namespace {

/* Each call may take valgrind's time. */
constexpr int kCallLimitMs = 60000;

/* One request on the connection, its response required. */
Response exchange(Connection &c, const Request &request)
{
    std::optional<Response> r = c.call(request, kCallLimitMs);
    if (!r)
        throw std::runtime_error(std::string(trv_rpc_calls[request.call_id()].name) + ": " + c.error());
    return *r;
}

Response ok(Connection &c, const Request &request)
{
    Response r = exchange(c, request);
    if (r.is_error())
        throw std::runtime_error(std::string(trv_rpc_calls[request.call_id()].name) + " failed with " +
                                 std::to_string(r.error_code()));
    return r;
}

/* The session, with every call given valgrind's time. */
void run_session(TestDaemon &rig)
{
    Connection c = rig.connect(0xa11);
    ok(c, handshake_request());
    UlongArrayOut slots = ok(c, Request(TRV_RPC_CALL_C_GetSlotList).y(CK_TRUE).fu(8)).au();
    ASSERT_FALSE(slots.values.empty());
    std::string label = TokenSettings().label;
    label.resize(32, ' ');
    uint64_t slot = 0;
    for (uint64_t candidate : slots.values)
        if ((ok(c, Request(TRV_RPC_CALL_C_GetTokenInfo).u(candidate)).s()) == text_bytes(label))
            slot = candidate;
    ASSERT_NE(slot, 0u) << "no slot holds the daemon's token";
    ok(c, Request(TRV_RPC_CALL_C_GetMechanismList).u(slot).fu(0));
    uint64_t s = ok(c, Request(TRV_RPC_CALL_C_OpenSession).u(slot).u(CKF_SERIAL_SESSION | CKF_RW_SESSION)).u();
    ok(c, Request(TRV_RPC_CALL_C_Login).u(s).u(CKU_USER).ay(text_bytes(kUserPin)));

    /* An EC key pair: sign and verify. */
    auto flag = [](uint32_t type) { return Attribute::value(type, {CK_TRUE}); };
    Response pair = ok(c, Request(TRV_RPC_CALL_C_GenerateKeyPair)
                              .u(s)
                              .M(CKM_EC_KEY_PAIR_GEN)
                              .aA({Attribute::value(CKA_EC_PARAMS, kP256), flag(CKA_VERIFY)})
                              .aA({flag(CKA_SIGN), flag(CKA_PRIVATE)}));
    uint64_t pub = pair.u(), priv = pair.u();
    const Bytes hash = repeat(0x3c, 32);
    ok(c, Request(TRV_RPC_CALL_C_SignInit).u(s).M(CKM_ECDSA).u(priv));
    Bytes sig = ok(c, Request(TRV_RPC_CALL_C_Sign).u(s).ay(hash).fy(64)).ay().data;
    ok(c, Request(TRV_RPC_CALL_C_VerifyInit).u(s).M(CKM_ECDSA).u(pub));
    ok(c, Request(TRV_RPC_CALL_C_Verify).u(s).ay(hash).ay(sig));

    /* An AES key: encrypt and decrypt with an IV. */
    uint64_t aes = ok(c, Request(TRV_RPC_CALL_C_GenerateKey)
                             .u(s)
                             .M(CKM_AES_KEY_GEN)
                             .aA({Attribute::ulong_value(CKA_VALUE_LEN, 16), flag(CKA_ENCRYPT), flag(CKA_DECRYPT)}))
                       .u();
    const Bytes iv = repeat(0x01, 16), plain = text_bytes("valgrind watches every byte");
    ok(c, Request(TRV_RPC_CALL_C_EncryptInit).u(s).M(CKM_AES_CBC_PAD, iv).u(aes));
    Bytes cipher = ok(c, Request(TRV_RPC_CALL_C_Encrypt).u(s).ay(plain).fy(64)).ay().data;
    ok(c, Request(TRV_RPC_CALL_C_DecryptInit).u(s).M(CKM_AES_CBC_PAD, iv).u(aes));
    EXPECT_EQ(ok(c, Request(TRV_RPC_CALL_C_Decrypt).u(s).ay(cipher).fy(64)).ay().data, plain);

    /* Digest, random bytes, a data object found, read and destroyed. */
    ok(c, Request(TRV_RPC_CALL_C_DigestInit).u(s).M(CKM_SHA256));
    uint32_t needed = ok(c, Request(TRV_RPC_CALL_C_Digest).u(s).ay(plain).fy(0)).ay().length;
    ok(c, Request(TRV_RPC_CALL_C_Digest).u(s).ay(plain).fy(needed));
    ok(c, Request(TRV_RPC_CALL_C_GenerateRandom).u(s).fy(4096));
    uint64_t data = ok(c, Request(TRV_RPC_CALL_C_CreateObject)
                              .u(s)
                              .aA({Attribute::ulong_value(CKA_CLASS, CKO_DATA), Attribute::value(CKA_VALUE, plain)}))
                        .u();
    ok(c, Request(TRV_RPC_CALL_C_FindObjectsInit).u(s).aA({Attribute::ulong_value(CKA_CLASS, CKO_DATA)}));
    ok(c, Request(TRV_RPC_CALL_C_FindObjects).u(s).fu(16));
    ok(c, Request(TRV_RPC_CALL_C_FindObjectsFinal).u(s));
    ok(c, Request(TRV_RPC_CALL_C_GetAttributeValue).u(s).u(data).fA({{CKA_VALUE, 256}, {CKA_LABEL, 0}}));
    ok(c, Request(TRV_RPC_CALL_C_DestroyObject).u(s).u(data));

    /* Error paths: a request cut short, sizes refused, a raw pointer
     * parameter, a nested template. */
    Bytes full = Request(TRV_RPC_CALL_C_Sign).u(s).ay(hash).fy(64).message();
    ASSERT_TRUE(c.send_frame(Bytes(full.begin(), full.end() - 2)));
    std::optional<Bytes> cut = c.recv_frame(kCallLimitMs);
    ASSERT_TRUE(cut) << c.error();
    EXPECT_EQ(*cut, error_message(CKR_DEVICE_ERROR));
    EXPECT_EQ(exchange(c, Request(TRV_RPC_CALL_C_GenerateRandom).u(s).fy(0xffffffff)).error_code(), CKR_DEVICE_MEMORY);
    EXPECT_EQ(exchange(c, Request(TRV_RPC_CALL_C_EncryptInit).u(s).M(CKM_AES_GCM, repeat(0x7f, 48)).u(aes)).error_code(),
              CKR_MECHANISM_PARAM_INVALID);
    EXPECT_EQ(exchange(c, Request(TRV_RPC_CALL_C_CreateObject).u(s).aA({Attribute::value(CKA_WRAP_TEMPLATE, repeat(0, 48))}))
                  .error_code(),
              CKR_ATTRIBUTE_VALUE_INVALID);

    /* Other clients: one whose header does not parse, one that leaves
     * inside a frame, one inside its identifier. */
    Connection bad = rig.connect();
    ASSERT_TRUE(bad.send(Request(TRV_RPC_CALL_C_GetSlotInfo, "uu")));
    EXPECT_TRUE(bad.wait_closed(kCallLimitMs));
    Connection gone = rig.connect();
    ASSERT_TRUE(gone.send_raw(Bytes(full.begin(), full.begin() + 10)));
    gone.close();
    Connection early;
    ASSERT_TRUE(early.connect(rig.address()) && early.send_raw(from_hex("01 02 03")));
    early.close();

    ok(c, Request(TRV_RPC_CALL_C_Logout).u(s));
    ok(c, Request(TRV_RPC_CALL_C_CloseSession).u(s));
    ok(c, Request(TRV_RPC_CALL_C_Finalize));
}

TEST(Valgrind, SoftHsmSessionHasNoInvalidAccessAndNoLeakOfTheDaemon)
{
    TestDaemon rig(Module::SoftHsm);
    std::string log = rig.dir() + "/valgrind.log";
    /* One process serves everything in shared mode, so valgrind watches
     * the connection and handler code at work; a worker runs the same code. */
    rig.run_under(TRV_VALGRIND, {"--error-exitcode=1", "--leak-check=full", "--errors-for-leak-kinds=definite",
                                 "--show-leak-kinds=definite", "--num-callers=30",
                                 "--suppressions=" TRV_VALGRIND_SUPPRESSIONS, "--log-file=" + log,
                                 TRV_RELIABILITY_DAEMON});
    rig.start({{"PKCS11_DAEMON_ISOLATION", "shared"}});
    try {
        run_session(rig);
    } catch (const std::exception &e) {
        ADD_FAILURE() << e.what() << "\n" << rig.log_tail();
    }
    EXPECT_EQ(rig.stop(SIGTERM, 120000), 0) << "valgrind's report:\n" << trv_test::read_text(log);
}

} // namespace
