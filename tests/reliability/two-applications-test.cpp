/*
 * Two applications on SoftHSM2, on the wire: application A logs in and
 * makes a token key; application B, which never gave a PIN, gets a public
 * session, sees no private key, cannot sign with A's key handle, and what
 * it ends (all sessions, the login, its use of the module) it ends only
 * for itself.  Session handles are small numbers in both module instances,
 * so B trying A's numbers reaches only its own sessions.
 */
#include "test-daemon.h"
#include "wire-session.h"

#include "trv-rpc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace trv_wire;
using namespace trv_reliability;
using namespace trv_test;

namespace {

uint64_t session_state(WireSession &s, uint64_t session)
{
    Response r = s.ok(Request(TRV_RPC_CALL_C_GetSessionInfo).u(session));
    r.u(); /* slot */
    return r.u();
}

TEST(TwoApplications, LoginKeysAndSessionsOfOneAreNotTheOthers)
{
    TestDaemon rig(Module::SoftHsm);
    rig.start();
    /* B first: its module starts before A's login rewrites the token's
     * file, which SoftHSM2 does not let a starting process read. */
    Connection b_conn = rig.connect(0xB);
    WireSession b(b_conn);
    uint64_t slot = b.handshake_and_find_slot(Module::SoftHsm);
    uint64_t b_session = b.open(slot);

    Connection a_conn = rig.connect(0xA);
    WireSession a(a_conn);
    a.handshake_and_find_slot(Module::SoftHsm);
    a.open(slot);
    a.login();
    const EcKey key = a.generate_ec_key(true);
    const Bytes hash(32, 0x42);
    a.verify_ecdsa(key.public_key, hash, a.sign_ecdsa(key.private_key, hash));
    ASSERT_EQ(session_state(a, a.session()), (uint64_t)CKS_RW_USER_FUNCTIONS);

    EXPECT_EQ(session_state(b, b_session), (uint64_t)CKS_RW_PUBLIC_SESSION) << "B shares A's login";
    EXPECT_TRUE(b.find(CKO_PRIVATE_KEY).empty()) << "B sees A's private keys";
    EXPECT_NE(b.rv(Request(TRV_RPC_CALL_C_SignInit).u(b_session).M(CKM_ECDSA).u(key.private_key)), CKR_OK)
        << "B signs with A's key";
    /* Every small session number B may try names no session of A's. */
    for (uint64_t h = 1; h <= 16; ++h) {
        uint64_t code = b.rv(Request(TRV_RPC_CALL_C_GetSessionInfo).u(h));
        EXPECT_TRUE(code == CKR_SESSION_HANDLE_INVALID || h == b_session) << "handle " << h;
    }
    const Request endings[] = {
        Request(TRV_RPC_CALL_C_Logout).u(b_session),
        Request(TRV_RPC_CALL_C_CloseAllSessions).u(slot),
        Request(TRV_RPC_CALL_C_Finalize),
    };
    for (const Request &r : endings)
        b.rv(r);
    EXPECT_EQ(session_state(a, a.session()), (uint64_t)CKS_RW_USER_FUNCTIONS) << "B ended A's login";
    a.verify_ecdsa(key.public_key, hash, a.sign_ecdsa(key.private_key, hash));
    EXPECT_EQ(rig.stop(), 0) << rig.log_tail();
}

} // namespace
