/*
 * Load: 500 connections at once against the daemon on SoftHSM2, each with
 * a session of its own doing a mix of calls (random bytes, digests, ECDSA
 * signatures, object searches, attribute reads) for ten seconds.  No call
 * may fail that SoftHSM2 itself would not fail (none of these does), the
 * daemon must not crash, and its resident memory must stay flat once the
 * connections and sessions are all set up.
 */
#include "test-daemon.h"
#include "wire-session.h"

#include "trv-rpc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <sys/resource.h>
#include <thread>

using namespace trv_wire;
using namespace trv_reliability;
using namespace trv_test;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConnections = 500;
constexpr auto kRun = std::chrono::seconds(10);
/* Memory is compared from this point on: by then every thread has its
 * stack, every session its state, and the allocator its arenas. */
constexpr auto kSettled = std::chrono::seconds(3);

/* Each connection takes a descriptor on both sides; both processes get as
 * many as they may have. */
void raise_descriptor_limit()
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

/* All workers start their mix together, once every one is connected, and
 * run it until the same deadline: `run` after the last one arrived. */
class StartLine {
  public:
    StartLine(int parties, Clock::duration run) : waiting_(parties), run_(run) {}
    Clock::time_point arrive_and_wait()
    {
        std::unique_lock<std::mutex> hold(mutex_);
        if (--waiting_ == 0) {
            deadline_ = Clock::now() + run_;
            open_.notify_all();
        }
        open_.wait(hold, [&] { return waiting_ <= 0; });
        return deadline_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable open_;
    int waiting_;
    Clock::duration run_;
    Clock::time_point deadline_;
};

struct Shared {
    std::string address;
    uint64_t slot = 0;
    EcKey key;
    /* 0: every connection its own application, all on one module; else
     * the connections are spread over this many applications, each with a
     * worker and a login of its own. */
    int applications = 0;
    std::atomic<long> calls{0};
    std::mutex mutex;
    std::vector<std::string> failures;

    void fail(int worker, const std::string &why)
    {
        std::lock_guard<std::mutex> hold(mutex);
        failures.push_back("connection " + std::to_string(worker) + ": " + why);
    }
};

/* One step of the mix; throws on any failure. */
void mixed_call(WireSession &s, const Shared &shared, unsigned step)
{
    switch (step % (shared.applications ? 2 : 5)) {
    case 0:
        s.random(32);
        break;
    case 1:
        s.sha256(repeat((uint8_t)step, 64));
        break;
    case 2:
        s.sign_ecdsa(shared.key.private_key, repeat(0x42, 32));
        break;
    case 3:
        if (s.find(CKO_PRIVATE_KEY).empty())
            throw std::runtime_error("C_FindObjects found no private key");
        break;
    default:
        if (s.attribute(shared.key.public_key, CKA_EC_PARAMS, 64) != kP256)
            throw std::runtime_error("CKA_EC_PARAMS came back changed");
    }
}

void worker(int index, Shared &shared, StartLine &start)
{
    Connection c;
    std::optional<WireSession> s;
    try {
        uint64_t appid = 0x10000u + (uint64_t)(shared.applications ? index % shared.applications : index);
        if (!c.open(shared.address, appid, 10000))
            throw std::runtime_error("connect: " + c.error());
        s.emplace(c);
        s->ok(handshake_request());
        s->open(shared.slot);
    } catch (const std::exception &e) {
        shared.fail(index, std::string("set-up: ") + e.what());
        s.reset();
    }
    Clock::time_point deadline = start.arrive_and_wait();
    if (!s)
        return;
    long done = 0;
    try {
        for (unsigned step = (unsigned)index; Clock::now() < deadline; ++step, ++done)
            mixed_call(*s, shared, step);
        s->close();
    } catch (const std::exception &e) {
        shared.fail(index, e.what());
    }
    shared.calls += done;
}

/* 500 connections make a mix of calls for ten seconds; every call must
 * succeed, and the daemon's memory must hold still once all are going. */
void run_load(int applications)
{
    raise_descriptor_limit();
    /* Many applications each load a module instance of their own at the
     * same time, and each logs in.  SoftHSM2's file store cannot take that
     * from concurrent processes (a login rewrites the token's file, and a
     * process that reads it meanwhile loses the token), whether the
     * processes are workers or load it themselves; so the applications
     * run on the test module, and the mix there is the calls it serves. */
    const Module backend = applications ? Module::TestModule : Module::SoftHsm;
    TestDaemon rig(backend);
    if (applications)
        rig.start();
    else
        rig.start({{"PKCS11_DAEMON_ISOLATION", "shared"}});

    Shared shared;
    shared.applications = applications;
    shared.address = rig.address();
    Connection setup = rig.connect();
    WireSession s(setup);
    shared.slot = s.handshake_and_find_slot(backend);
    s.open(shared.slot);
    if (!applications) {
        s.login(); /* the login holds for every session of the one module */
        shared.key = s.generate_ec_key(true);
    }

    StartLine start(kConnections + 1, kRun);
    std::vector<std::thread> workers;
    for (int i = 0; i < kConnections; ++i)
        workers.emplace_back(worker, i, std::ref(shared), std::ref(start));
    Clock::time_point deadline = start.arrive_and_wait();

    /* VmRSS once a second while the mix runs. */
    std::vector<long> rss;
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        rss.push_back(rig.stats().rss_kb);
    }
    for (std::thread &t : workers)
        t.join();

    EXPECT_TRUE(rig.running()) << rig.log_tail();
    std::string failures;
    for (size_t i = 0; i < shared.failures.size() && i < 20; ++i)
        failures += shared.failures[i] + "\n";
    EXPECT_EQ(shared.failures.size(), 0u) << failures << rig.log_tail();
    EXPECT_GT(shared.calls.load(), (long)kConnections) << "hardly any calls were made";

    std::string samples;
    for (long kb : rss)
        samples += std::to_string(kb) + " ";
    std::cout << "[ load     ] " << shared.calls.load() << " calls in " << kRun.count() << " s; VmRSS (kB) each second: "
              << samples << "\n";
    if (!kSanitized && !applications) {
        /* A sanitizer's allocator holds freed memory back for a while, so
         * the figures only mean something without one. */
        size_t settled = (size_t)std::chrono::duration_cast<std::chrono::seconds>(kSettled).count() - 1;
        ASSERT_GT(rss.size(), settled + 2);
        long base = rss[settled];
        long peak = *std::max_element(rss.begin() + (long)settled, rss.end());
        EXPECT_LE(peak - base, base / 10 + 8 * 1024) << "VmRSS grew from " << base << " kB to " << peak << " kB";
    }

    setup.close();
    EXPECT_EQ(rig.stop(), 0) << rig.log_tail();
}

TEST(Load, FiveHundredConnectionsOfMixedCallsOnOneSharedModule)
{
    run_load(0);
}

TEST(Load, FiveHundredConnectionsOfMixedCallsOverFiftyApplications)
{
    run_load(50);
}

} // namespace
