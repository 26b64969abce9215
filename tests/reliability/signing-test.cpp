/*
 * Sixteen threads signing with ECDSA through the daemon on SoftHSM2 for ten
 * seconds, each on a connection and session of its own, every signature
 * checked by the module.  The daemon's connection threads call the module
 * at the same time; a module initialised as if it would only ever be
 * called by one thread (C_Initialize without locking arguments lets
 * SoftHSM2 skip its locks) fails here with errors or a crash.
 */
#include "test-daemon.h"
#include "wire-session.h"

#include "trv-rpc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

using namespace trv_wire;
using namespace trv_reliability;
using namespace trv_test;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kThreads = 16;
constexpr auto kRun = std::chrono::seconds(10);

TEST(ConcurrentSigning, SixteenThreadsSignWithEcdsaForTenSeconds)
{
    TestDaemon rig(Module::SoftHsm);
    rig.start();
    Connection setup = rig.connect();
    WireSession s(setup);
    uint64_t slot = s.handshake_and_find_slot(Module::SoftHsm);
    s.open(slot);
    s.login();
    const EcKey key = s.generate_ec_key(true);

    std::atomic<long> signatures{0};
    std::mutex mutex;
    std::vector<std::string> failures;
    const Clock::time_point deadline = Clock::now() + kRun;
    auto sign_until_deadline = [&](int index) {
        try {
            Connection c;
            /* One application's connections: the login holds for each. */
            if (!c.open(rig.address(), 1, 10000))
                throw std::runtime_error("connect: " + c.error());
            WireSession mine(c);
            mine.open(slot);
            for (uint8_t n = 0; Clock::now() < deadline; ++n) {
                Bytes hash = repeat(n, 32);
                hash[0] = (uint8_t)index;
                mine.verify_ecdsa(key.public_key, hash, mine.sign_ecdsa(key.private_key, hash));
                ++signatures;
            }
            mine.close();
        } catch (const std::exception &e) {
            std::lock_guard<std::mutex> hold(mutex);
            failures.push_back("thread " + std::to_string(index) + ": " + e.what());
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back(sign_until_deadline, i);
    for (std::thread &t : threads)
        t.join();

    std::string text;
    for (const std::string &f : failures)
        text += f + "\n";
    EXPECT_TRUE(failures.empty()) << text << rig.log_tail();
    EXPECT_GT(signatures.load(), (long)kThreads) << "hardly any signatures were made";
    std::cout << "[ signing  ] " << signatures.load() << " signatures made and verified by " << kThreads
              << " threads\n";
    setup.close();
    EXPECT_EQ(rig.stop(), 0) << rig.log_tail();
}

} // namespace
