/* Applications that follow one another on the daemon serving SoftHSM2,
 * each logging in, which rewrites the token's file: every one finds the
 * token as the one before left it, on all CPUs and with the daemon and the
 * applications on one CPU, where a spare worker initialised during the
 * previous application's login would have lost the token. */
#include "client-rig.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <string>

using namespace client_rig;

namespace {

const char kUserPin[] = "1234";
const char kLabel[] = "succession";
const int kApplications = TRV_SUCCESSION_APPLICATIONS;

/* This process, and the daemon it starts, on one CPU; the CPUs of before
 * again at the end. */
class OneCpu {
public:
    OneCpu()
    {
        CPU_ZERO(&before_);
        sched_getaffinity(0, sizeof before_, &before_);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        sched_setaffinity(0, sizeof one, &one);
    }
    ~OneCpu() { sched_setaffinity(0, sizeof before_, &before_); }

private:
    cpu_set_t before_;
};

/* One application: C_Initialize, the token's slot, a session, C_Login,
 * C_Finalize.  "" when all went well, else what did not. */
std::string one_application(CK_FUNCTION_LIST_PTR p11)
{
    if (CK_RV rv = p11->C_Initialize(nullptr))
        return "C_Initialize: " + std::to_string(rv);
    std::string failed;
    CK_SLOT_ID slots[4];
    CK_ULONG n = 4;
    CK_SESSION_HANDLE session;
    CK_TOKEN_INFO info;
    if (CK_RV rv = p11->C_GetSlotList(CK_TRUE, slots, &n))
        failed = "C_GetSlotList: " + std::to_string(rv);
    else if (n < 1 || p11->C_GetTokenInfo(slots[0], &info) != CKR_OK ||
             std::string((const char *)info.label, sizeof kLabel - 1) != kLabel)
        failed = "the token is gone (" + std::to_string(n) + " slots with a token)";
    else if (CK_RV rv = p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session))
        failed = "C_OpenSession: " + std::to_string(rv);
    else if (CK_RV rv = p11->C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR)kUserPin, sizeof kUserPin - 1))
        failed = "C_Login: " + std::to_string(rv);
    p11->C_Finalize(nullptr);
    return failed;
}

class Succession : public ::testing::TestWithParam<bool> {};

TEST_P(Succession, ApplicationsInARowEachLoggingInNeverLoseTheToken)
{
    if (std::string(TRV_SOFTHSM_MODULE).empty())
        GTEST_SKIP() << "SoftHSM2 is not installed";
    std::unique_ptr<OneCpu> pinned(GetParam() ? new OneCpu : nullptr);
    /* Applications in a row as fast as one process makes them, hundreds a
     * second: the rate a peer has by default would slow them down. */
    TestDaemon daemon(TRV_SOFTHSM_MODULE, {{"PKCS11_DAEMON_MAX_NEW_APPLICATIONS_PER_PEER", "0"}}, Transport::Unix);
    daemon.use_token({kLabel, "5678", kUserPin});
    daemon.start();
    point_client_at(daemon.client_address().c_str());
    CK_FUNCTION_LIST_PTR p11 = client();
    int lost = 0;
    std::string first;
    for (int i = 0; i < kApplications; ++i) {
        std::string failed = one_application(p11);
        if (!failed.empty() && lost++ == 0)
            first = "application " + std::to_string(i) + ": " + failed;
    }
    point_client_at(nullptr);
    EXPECT_EQ(lost, 0) << first << "\n" << daemon.log_tail();
}

INSTANTIATE_TEST_SUITE_P(Cpus, Succession, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "OneCpu" : "AllCpus"; });

} // namespace
