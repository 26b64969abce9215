/*
 * A flood of connections that each send a random application id and close
 * at once, the cheapest load one peer can put on the main process (every
 * one would be a new application), does not keep another peer's new
 * application waiting: a connection costs no worker before its first
 * request, so the flood costs the main process an accept and a read each,
 * and the per-peer bounds hold what is left of it.
 */
#include "daemon-fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

namespace trv_test {
namespace {

using trv_wire::Bytes;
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

TEST_F(Flood, SlowAndIdleHttpClientsLeaveTheHealthEndpointAnswering)
{
    /* 96 HTTP clients from 8 addresses, half idle and half sending one
     * header byte every 3 s, each replaced by a new one when the daemon
     * has closed it: /healthz answers within a second throughout, and so
     * does a new application on the PKCS #11 side. */
    constexpr int kClients = 96;
    constexpr auto kFor = std::chrono::seconds(7);
    for (const char *isolation : {"", "shared"}) {
        SCOPED_TRACE(*isolation ? "shared mode" : "a worker per application");
        std::map<std::string, std::string> env = {{"PKCS11_DAEMON_HEALTH", "tcp://127.0.0.1:0"}};
        if (*isolation)
            env["PKCS11_DAEMON_ISOLATION"] = isolation;
        ASSERT_TRUE(start_daemon(env));
        const std::string health = health_address();
        ASSERT_FALSE(health.empty()) << daemon().stdout_text();
        ASSERT_EQ(get_health(health, "/healthz").status, 200);

        std::vector<Connection> clients(kClients);
        std::vector<size_t> sent(kClients, 0);
        const std::string header = "GET /healthz HTTP/1.1\r\nX-Slow: " + std::string(4096, 'a');
        auto replace = [&](int i) {
            clients[i] = Connection();
            clients[i].bind_source("127.0.0." + std::to_string(2 + i % 8));
            sent[i] = 0;
            if (clients[i].connect(health, 100) && i % 2 == 0)
                clients[i].send_raw(Bytes(1, (uint8_t)header[sent[i]++]));
        };
        for (int i = 0; i < kClients; ++i)
            replace(i);
        std::vector<double> health_ms, pkcs11_ms;
        int failed_checks = 0, replaced = 0;
        const auto begin = Clock::now();
        auto next_byte = begin + std::chrono::seconds(3);
        for (uint64_t round = 0; Clock::now() - begin < kFor; ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            if (Clock::now() >= next_byte) {
                next_byte += std::chrono::seconds(3);
                int replaced_now = 0;
                for (int i = 0; i < kClients; ++i) {
                    bool alive = i % 2 ? !clients[i].wait_closed(0)
                                       : clients[i].send_raw(Bytes(1, (uint8_t)header[sent[i]++])) &&
                                             !clients[i].wait_closed(0);
                    if (!alive && replaced_now++ < 32) {
                        replace(i);
                        ++replaced;
                    }
                }
            }
            HealthAnswer check = get_health(health, "/healthz");
            health_ms.push_back(check.ms);
            if (check.status != 200)
                ++failed_checks;
            if (round % 4 == 0) {
                auto start = Clock::now();
                Connection app;
                EXPECT_TRUE(app.open(address(), 0x3000 + round, 1000) && served(app, 1000)) << app.error();
                pkcs11_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
        }
        double slowest = *std::max_element(health_ms.begin(), health_ms.end());
        std::cout << "[ http     ] " << health_ms.size() << " checks, " << failed_checks << " unanswered, slowest "
                  << (long)slowest << " ms; " << replaced << " slow clients closed by the daemon and replaced\n";
        EXPECT_EQ(failed_checks, 0);
        EXPECT_LT(slowest, 1000);
        for (double ms : pkcs11_ms)
            EXPECT_LT(ms, 1000);
        daemon_.reset();
    }
}

} // namespace
} // namespace trv_test
