/* Spinning before a receive blocks: when a connection's waits make it spin,
 * when they stop it, and the CPUs and threads it may take. */
#include "spin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string.h>
#include <vector>

#include <chrono>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

/* The cap as each test wants it, and the default back afterwards. */
class Spin : public ::testing::Test {
protected:
    void SetUp() override { trv_spin_set_cap(TRV_SPIN_DEFAULT_US); }
    void TearDown() override { trv_spin_set_cap(TRV_SPIN_DEFAULT_US); }

    /* `n` waits whose frame arrives after `wait`, each trying again while
     * it spins and then sleeping for the rest, as a receive would; how many
     * of them spun. */
    static int waits(TrvSpin &spin, int n, std::chrono::microseconds wait)
    {
        using Clock = std::chrono::steady_clock;
        int spun = 0;
        for (int i = 0; i < n; ++i) {
            Clock::time_point due = Clock::now() + wait;
            TrvSpinWait w(spin);
            spun += w.spinning();
            while (Clock::now() < due && w.again()) {
            }
            std::this_thread::sleep_until(due);
            w.arrived();
        }
        return spun;
    }
};

TEST_F(Spin, ParsesMicrosecondsUpToTheLargestCap)
{
    struct Case {
        const char *text;
        bool ok;
        unsigned us;
    };
    const Case cases[] = {
        {"0", true, 0},       {"50", true, 50},      {"10000", true, 10000}, {"10001", false, 0},
        {"", false, 0},       {"-1", false, 0},      {"+5", false, 0},       {"5us", false, 0},
        {" 5", false, 0},     {"99999999999999999999", false, 0},
    };
    for (const Case &c : cases) {
        unsigned us = 12345;
        std::string why;
        EXPECT_EQ(trv_spin_parse(c.text, &us, &why), c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(us, c.us) << c.text;
        else
            EXPECT_NE(why.find("microseconds"), std::string::npos) << c.text;
    }
}

/* Needs two CPUs or more, as the spinning itself does. */
TEST_F(Spin, QuickWaitsSpinAndMissesBackOffUntilAProbeFindsThemQuickAgain)
{
    if (trv_spin_max_spinners() == 0)
        GTEST_SKIP() << "one CPU: nothing ever spins";
    TrvSpin spin;
    EXPECT_EQ(waits(spin, 50, std::chrono::microseconds(0)), 50) << "quick answers";
    /* Answers that take a millisecond, twenty times the cap: every spin
     * misses, and each miss doubles the waits that do not spin (8, 16,
     * 32, ...), so that 80 slow waits spin on the 1st, 10th, 27th and
     * 60th alone. */
    int spun = waits(spin, 80, std::chrono::microseconds(1000));
    EXPECT_LE(spun, 5) << "slow answers";
    EXPECT_GE(spun, 2) << "no probe";
    /* Quick again: the next probe (within 128 waits) finds its answer, and
     * every wait spins from then on. */
    EXPECT_GE(waits(spin, 300, std::chrono::microseconds(0)), 170) << "quick again";
    EXPECT_EQ(waits(spin, 20, std::chrono::microseconds(0)), 20) << "quick again, after the probe";
}

TEST_F(Spin, OffMeansNoWaitSpins)
{
    trv_spin_set_cap(0);
    TrvSpin spin;
    EXPECT_EQ(waits(spin, 20, std::chrono::microseconds(0)), 0);
}

TEST_F(Spin, NoSpinningOnOneCpuAndNoMoreSpinnersThanCpusLessOne)
{
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    int cpus = CPU_COUNT(&saved);
    unsigned expected = cpus <= 1 ? 0 : std::min<unsigned>(cpus - 1, TRV_SPIN_MAX_SPINNERS);
    EXPECT_EQ(trv_spin_max_spinners(), expected);

    /* Spinners of this process at once: one slot fewer than the limit
     * leaves the last wait blocking. */
    if (expected > 0) {
        std::vector<TrvSpin> spins(expected + 1);
        std::vector<std::unique_ptr<TrvSpinWait>> held;
        for (TrvSpin &s : spins)
            held.emplace_back(new TrvSpinWait(s));
        unsigned spinning = 0;
        for (auto &w : held)
            spinning += w->spinning();
        EXPECT_EQ(spinning, expected);
        held.clear();
        TrvSpin again;
        EXPECT_TRUE(TrvSpinWait(again).spinning()) << "the slots came back";
    }

    /* Calls in progress take CPUs too: with as many as leave none free
     * for an answering side, nothing spins; one fewer, and it does. */
    if (cpus >= 2) {
        std::vector<std::unique_ptr<TrvSpinBusy>> calls;
        for (int i = 0; i < cpus - 1; ++i)
            calls.emplace_back(new TrvSpinBusy);
        TrvSpin spin;
        EXPECT_FALSE(TrvSpinWait(spin).spinning()) << cpus - 1 << " calls in progress";
        EXPECT_TRUE(TrvSpinWait(spin, true).spinning()) << "one of them the waiting thread's own";
        calls.pop_back();
        EXPECT_TRUE(TrvSpinWait(spin).spinning()) << cpus - 2 << " calls in progress";
    }

    int first = -1;
    for (int i = 0; i < CPU_SETSIZE && first < 0; ++i)
        if (CPU_ISSET(i, &saved))
            first = i;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    trv_spin_set_cap(TRV_SPIN_DEFAULT_US);
    unsigned on_one = trv_spin_max_spinners();
    TrvSpin spin;
    int spun = waits(spin, 10, std::chrono::microseconds(0));
    ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
    EXPECT_EQ(on_one, 0u);
    EXPECT_EQ(spun, 0);
}

/* The receive itself: what arrives while it spins, what arrives after
 * the budget (a blocking read), and the end of the stream. */
TEST_F(Spin, ReceiveTakesWhatArrivesWhileSpinningOrAfterwardsBlocking)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    TrvSpin spin;
    unsigned char buf[8];
    for (int delay_us : {0, 20, 3000}) {
        std::thread peer([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
            ASSERT_EQ(write(sv[1], "abc", 3), 3);
        });
        TrvSpinWait wait(spin);
        struct iovec iov = {buf, sizeof(buf)};
        EXPECT_EQ(trv_spin_recv(wait, sv[0], &iov, 1), 3) << delay_us;
        EXPECT_FALSE(wait.spinning()) << delay_us;
        peer.join();
        EXPECT_EQ(memcmp(buf, "abc", 3), 0);
    }
    close(sv[1]);
    TrvSpinWait wait(spin);
    struct iovec iov = {buf, sizeof(buf)};
    EXPECT_EQ(trv_spin_recv(wait, sv[0], &iov, 1), 0);
    close(sv[0]);
}

} // namespace
