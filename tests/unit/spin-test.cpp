/* Spinning before a receive blocks: when a connection's waits make it spin,
 * when they stop it, and the CPUs and threads it may take. */
#include "spin.h"

#include "socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string.h>
#include <vector>

#include <chrono>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

/* The cap as each test wants it, and the default back afterwards.  The
 * machine looks idle unless a test says otherwise: the process's own rules
 * are tested apart from the load of whatever else runs beside the tests. */
class Spin : public ::testing::Test {
protected:
    void SetUp() override
    {
        trv_spin_set_cap(TRV_SPIN_DEFAULT_US);
        trv_spin_assume_machine(TrvMachineLoad::idle);
    }
    void TearDown() override
    {
        trv_spin_set_cap(TRV_SPIN_DEFAULT_US);
        trv_spin_assume_machine(TrvMachineLoad::measured);
    }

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
TEST_F(Spin, WaitsLongerThanTheCapStopSpinningAndQuickOnesStartItAgain)
{
    if (trv_spin_max_spinners() == 0)
        GTEST_SKIP() << "one CPU: nothing ever spins";
    TrvSpin spin;
    EXPECT_EQ(waits(spin, 50, std::chrono::microseconds(0)), 50) << "quick answers";
    /* Answers that take a millisecond, five times the cap: the first spin
     * misses, and by the end of the backoff it starts the record knows
     * them for longer than any spin, so none spins again. */
    EXPECT_LE(waits(spin, 80, std::chrono::microseconds(1000)), 1) << "slow answers";
    /* Quick again: the record comes down within a few waits, and every
     * wait spins from then on. */
    EXPECT_GE(waits(spin, 300, std::chrono::microseconds(0)), 280) << "quick again";
    EXPECT_EQ(waits(spin, 20, std::chrono::microseconds(0)), 20) << "quick again, later";
}

/* How long a wait spins, by how long its waits have been taking: about as
 * long, never past the cap, not at all when they take longer than it. */
TEST_F(Spin, BudgetFollowsTheUsualWaitWithinTheCap)
{
    if (trv_spin_max_spinners() == 0)
        GTEST_SKIP() << "one CPU: nothing ever spins";
    struct Case {
        unsigned cap_us;
        uint32_t usual_us;
        int64_t budget_us; /* 0: no spin */
    } cases[] = {
        {200, 0, 5}, {200, 20, 35}, {200, 60, 95}, {200, 100, 155}, {200, 150, 200},
        {200, 200, 200}, {200, 201, 0}, {200, 1000, 0}, {50, 40, 50}, {50, 60, 0}, {0, 0, 0},
    };
    for (const Case &c : cases) {
        trv_spin_set_cap(c.cap_us);
        TrvSpin spin;
        spin.estimate_ns = c.usual_us * 1000;
        TrvSpinWait wait(spin);
        EXPECT_EQ(wait.spinning(), c.budget_us != 0) << c.cap_us << " " << c.usual_us;
        EXPECT_EQ(wait.budget_ns(), c.budget_us * 1000) << c.cap_us << " " << c.usual_us;
    }
}

/* A spin that spent its budget and blocked after all (on a busy machine
 * the answer waits for the very CPU that spins) stops the spinning of its
 * record for 8 waits, then 16, 32...; a probe that finds its answer ends
 * the backoff. */
TEST_F(Spin, MissesBackOffUntilAProbeFindsTheAnswer)
{
    if (trv_spin_max_spinners() == 0)
        GTEST_SKIP() << "one CPU: nothing ever spins";
    TrvSpin spin;
    spin.estimate_ns = 10000;
    auto miss = [&] {
        TrvSpinWait wait(spin);
        EXPECT_TRUE(wait.spinning());
        while (wait.again()) {
        }
        wait.arrived();
        /* The waits the miss skips do not change the record's usual wait
         * much: it stays within the cap. */
        spin.estimate_ns = 10000;
    };
    auto skipped = [&](int n) {
        for (int i = 0; i < n; ++i) {
            TrvSpinWait wait(spin);
            EXPECT_FALSE(wait.spinning()) << i;
            wait.arrived();
            spin.estimate_ns = 10000;
        }
    };
    miss();
    skipped(8);
    miss();
    skipped(16);
    {
        TrvSpinWait probe(spin);
        ASSERT_TRUE(probe.spinning());
        probe.arrived();
    }
    TrvSpinWait next(spin);
    EXPECT_TRUE(next.spinning()) << "a hit ends the backoff";
}

/* Never on a busy machine: the machine's idle CPUs decide before anything
 * else, read from /proc/stat at most every few tens of milliseconds. */
TEST_F(Spin, NothingSpinsOnABusyMachine)
{
    if (trv_spin_max_spinners() == 0)
        GTEST_SKIP() << "one CPU: nothing ever spins";
    TrvSpin spin;
    trv_spin_assume_machine(TrvMachineLoad::busy);
    EXPECT_EQ(waits(spin, 20, std::chrono::microseconds(0)), 0);
    trv_spin_assume_machine(TrvMachineLoad::idle);
    EXPECT_EQ(waits(spin, 20, std::chrono::microseconds(0)), 20);

    /* As measured: this thread and another keep the two CPUs it may run
     * on busy, whatever else the machine runs, so neither is idle. */
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int i = 0, n = 0; i < CPU_SETSIZE && n < 2; ++i)
        if (CPU_ISSET(i, &saved)) {
            CPU_SET(i, &two);
            ++n;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof(two), &two), 0);
    trv_spin_set_cap(TRV_SPIN_DEFAULT_US);
    trv_spin_assume_machine(TrvMachineLoad::measured);
    std::atomic<bool> stop{false};
    std::thread burner([&] {
        while (!stop.load(std::memory_order_relaxed)) {
        }
    });
    bool idle_at_some_reading = false;
    using Clock = std::chrono::steady_clock;
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(4 * TRV_SPIN_IDLE_REFRESH_MS);
    /* Two readings make the first figure; every one after it must say
     * busy. */
    Clock::time_point first_figure = Clock::now() + std::chrono::milliseconds(2 * TRV_SPIN_IDLE_REFRESH_MS + 5);
    while (Clock::now() < end) {
        bool idle = trv_spin_machine_idle(trv_rpc_monotonic_ns());
        if (Clock::now() > first_figure)
            idle_at_some_reading = idle_at_some_reading || idle;
    }
    stop = true;
    burner.join();
    ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
    EXPECT_FALSE(idle_at_some_reading);
}

/* /proc/stat's lines of the CPUs a process may run on, summed, and the
 * idle CPUs between two readings. */
TEST_F(Spin, ReadsTheIdleTimeOfItsOwnCpus)
{
    const char text[] = "cpu  100 0 100 800 0 0 0 0 0 0\n"
                        "cpu0 10 1 10 70 9 0 0 0 0 0\n"
                        "cpu1 50 0 50 0 0 0 0 0 0 0\n"
                        "cpu2 5 0 5 80 5 2 2 1 0 0\n"
                        "cpu3 1 2 3\n"
                        "intr 12345 0 0\n"
                        "cpu9 1 1 1 1 1 1 1 1\n";
    struct Case {
        const char *what;
        std::vector<int> cpus;
        size_t len; /* 0: the whole text */
        bool found;
        uint64_t idle, total;
        int count;
    } cases[] = {
        {"one CPU", {0}, 0, true, 79, 100, 1},
        {"two of them", {0, 2}, 0, true, 164, 200, 2},
        {"all three whole lines", {0, 1, 2}, 0, true, 164, 300, 3},
        {"a line of too few fields", {3}, 0, false, 0, 0, 0},
        {"a line after the CPUs' ones", {9}, 0, false, 0, 0, 0},
        {"a CPU not in the file", {7}, 0, false, 0, 0, 0},
        {"the text cut inside a line", {0, 1}, 60, true, 79, 100, 1},
    };
    for (const Case &c : cases) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : c.cpus)
            CPU_SET(cpu, &set);
        TrvCpuTimes t;
        EXPECT_EQ(trv_spin_parse_cpu_times(text, c.len ? c.len : sizeof(text) - 1, set, &t), c.found) << c.what;
        EXPECT_EQ(t.idle, c.idle) << c.what;
        EXPECT_EQ(t.total, c.total) << c.what;
        EXPECT_EQ(t.cpus, c.count) << c.what;
    }

    struct Pair {
        TrvCpuTimes before, after;
        int millicpus;
    } pairs[] = {
        {{100, 200, 2}, {250, 400, 2}, 1500}, {{100, 200, 2}, {100, 400, 2}, 0}, {{0, 0, 4}, {100, 100, 4}, 4000},
        {{100, 200, 2}, {100, 200, 2}, -1},   {{100, 200, 2}, {250, 400, 3}, -1},
    };
    for (const Pair &p : pairs)
        EXPECT_EQ(trv_spin_idle_millicpus(p.before, p.after), p.millicpus)
            << p.before.idle << "/" << p.before.total << " -> " << p.after.idle << "/" << p.after.total;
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
