/*
 * A flood of connections that each send a random application id and close
 * at once, the cheapest load one peer can put on the main process (every
 * one would be a new application), does not keep another peer's new
 * application waiting: a connection costs no worker before its first
 * request, so the flood costs the main process an accept and a read each,
 * and the per-peer bounds hold what is left of it.
 */
#include "process-fixture.h"

#include <atomic>
#include <chrono>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

namespace trv_process {
namespace {

using trv_wire::Connection;
using trv_wire::Request;
using Clock = std::chrono::steady_clock;

/* The flood: connect, 8 random bytes, close, at this rate in all.  In a
 * sanitizer build every process the daemon starts is several times
 * slower to load and run, and so is the flood's own code: the rate and
 * the time allowed stay those of the default build, which the machine's
 * load from other builds makes the harder test there. */
constexpr int kFloodPerSecond = 1400;
constexpr int kFloodThreads = 8;
constexpr auto kFloodTime = std::chrono::seconds(4);
/* New applications timed during the flood, one every so often. */
constexpr int kNewApplications = 6;
constexpr auto kBetweenNewApplications = std::chrono::milliseconds(500);
constexpr auto kNewApplicationBound = std::chrono::seconds(1);

class Flood : public DaemonTest {};

TEST_F(Flood, NewApplicationOfAnotherPeerIsServedWithinASecond)
{
    ASSERT_TRUE(start_daemon());
    std::atomic<bool> flooding{true};
    std::atomic<long> sent{0}, failed{0};
    const auto begin = Clock::now();
    std::vector<std::thread> flood;
    for (int t = 0; t < kFloodThreads; ++t)
        flood.emplace_back([&, t] {
            std::mt19937_64 random(0x5eed + t);
            const auto every = std::chrono::nanoseconds(1000000000LL * kFloodThreads / kFloodPerSecond);
            auto next = begin + every * t / kFloodThreads;
            while (flooding) {
                std::this_thread::sleep_until(next);
                next += every;
                Connection c;
                uint64_t id = random();
                bool ok = c.connect(address(), 1000) &&
                          c.send_raw(Bytes((const unsigned char *)&id, (const unsigned char *)&id + sizeof(id)));
                (ok ? sent : failed)++;
            }
        });

    /* Another peer on this host: another address of the loopback net. */
    std::vector<double> answered_ms;
    for (int i = 0; i < kNewApplications; ++i) {
        std::this_thread::sleep_for(kBetweenNewApplications);
        Connection app;
        app.bind_source("127.0.0.2");
        auto start = Clock::now();
        bool opened = app.open(address(), 0x1000 + i, 3000);
        auto r = opened ? app.call(Request(TRV_RPC_CALL_C_GetInfo), 3000) : std::nullopt;
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        EXPECT_TRUE(r && !r->is_error()) << "new application " << i << ": " << app.error();
        answered_ms.push_back(ms);
    }
    std::this_thread::sleep_until(begin + kFloodTime);
    flooding = false;
    for (std::thread &t : flood)
        t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();

    std::ostringstream times;
    for (double ms : answered_ms)
        times << " " << (long)ms;
    std::cout << "[ flood    ] " << sent.load() << " connections with a random id in " << seconds << " s ("
              << (long)(sent.load() / seconds) << "/s, " << failed.load()
              << " failed to connect); new applications answered in (ms):" << times.str() << "\n";
    const double bound_ms = std::chrono::duration<double, std::milli>(kNewApplicationBound).count();
    for (double ms : answered_ms)
        EXPECT_LT(ms, bound_ms);
    /* The flood was one, at the rate asked or as near as this machine got. */
    EXPECT_GT(sent.load() / seconds, kFloodPerSecond / 4.0);
    /* The daemon is none the worse for it. */
    Connection after = connect(0x2000);
    auto r = after.call(Request(TRV_RPC_CALL_C_GetInfo));
    EXPECT_TRUE(r && !r->is_error()) << after.error() << "\n" << daemon().log_tail();
}

} // namespace
} // namespace trv_process
