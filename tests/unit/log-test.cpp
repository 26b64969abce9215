/* The diagnostic lines on standard output. */
#include "unit-support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>
#include <thread>
#include <vector>

using namespace unit;

namespace {

TEST(Log, LinesCarryTheirPrefixAndOneNewline)
{
    struct Case {
        const char *name;
        std::function<void()> log;
        std::string line;
    } cases[] = {
        {"warning", [] { trv_rpc_warn("out of memory"); }, "WARNING: out of memory\n"},
        {"debug", [] { trv_rpc_debug("ret: %d", 0); }, "DEBUG: ret: 0\n"},
        {"plain", [] { trv_rpc_log("New session %d-%d", 3, 4); }, "New session 3-4\n"},
        {"percent in arguments", [] { trv_rpc_warn("%s: %s", "/tmp/100%s%d%n", "50% off"); },
         "WARNING: /tmp/100%s%d%n: 50% off\n"},
        {"percent in a debug argument", [] { trv_rpc_debug("%s", "%x%%"); }, "DEBUG: %x%%\n"},
        {"format ending in a newline", [] { trv_rpc_warn("Can't read appid\n"); },
         "WARNING: Can't read appid\n\n"},
        {"plain format ending in a newline", [] { trv_rpc_log("Listening on: %s\n", "tcp://127.0.0.1:1"); },
         "Listening on: tcp://127.0.0.1:1\n\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(capture_stdout(c.log), c.line) << c.name;
}

/* Standard output a non-blocking pipe that nobody reads for a while: a
 * thread that never waits for the log goes on (its lines beyond the bound
 * dropped and counted), and the log is not given up at the first EAGAIN:
 * once the pipe is read again, the count and later lines come out. */
TEST(Log, AStalledOutputHoldsNoThreadThatNeverWaitsAndIsNotGivenUp)
{
    trv_rpc_log_sync(2000);
    int saved = dup(STDOUT_FILENO);
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_NONBLOCK), 0);
    dup2(pipe_fds[1], STDOUT_FILENO);
    close(pipe_fds[1]);

    std::atomic<bool> done{false};
    std::thread loop([&] {
        trv_rpc_log_never_wait();
        for (int i = 0; i < 60000; ++i) /* 6.6 MB of warnings */
            trv_rpc_warn("%0100d", i);
        done = true;
    });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bool went_on = done;

    const std::string dropped = "log lines dropped: standard output did not keep up";
    const std::string later = "WARNING: after the stall\n";
    std::string out;
    /* Reads until both lines have come (the count is written once the
     * writer has caught up, which may be after the later line), or 10 s. */
    std::thread reader([&] {
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        char buf[65536];
        while (std::chrono::steady_clock::now() < give_up &&
               (out.find(dropped) == std::string::npos || out.find(later) == std::string::npos)) {
            ssize_t n = read(pipe_fds[0], buf, sizeof buf);
            if (n > 0)
                out.append(buf, (size_t)n);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    loop.join();
    trv_rpc_warn("after the stall");
    reader.join();
    trv_rpc_log_sync(2000);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(pipe_fds[0]);

    EXPECT_TRUE(went_on) << "a thread that never waits waited for the log";
    EXPECT_NE(out.find(dropped), std::string::npos);
    EXPECT_NE(out.find(later), std::string::npos) << "the log was given up";
}

TEST(Log, LongLinesAreCutTo1023Characters)
{
    std::string message(2000, 'x');
    std::string out = capture_stdout([&] { trv_rpc_warn("%s", message.c_str()); });
    EXPECT_EQ(out, "WARNING: " + std::string(1023 - 9, 'x') + "\n");

    out = capture_stdout([&] { trv_rpc_debug("%s", message.c_str()); });
    EXPECT_EQ(out, "DEBUG: " + std::string(1023 - 7, 'x') + "\n");

    /* Plain lines have no limit. */
    out = capture_stdout([&] { trv_rpc_log("%s", message.c_str()); });
    EXPECT_EQ(out, message + "\n");
}

/* Debug lines wait in their thread's block: each thread's lines come out
 * whole and in the order it wrote them, a thread that ends leaves none
 * behind, and a warning follows the lines its own thread wrote before it. */
TEST(Log, EachThreadsLinesComeOutWholeAndInOrder)
{
    const int threads = 8, lines = 3000; /* more than one block per thread */
    std::string out = capture_stdout([&] {
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t)
            writers.emplace_back([t] {
                for (int i = 0; i < lines; ++i)
                    trv_rpc_debug("thread %d line %d", t, i);
            });
        for (std::thread &w : writers)
            w.join();
    });
    std::vector<int> next(threads, 0);
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        int t = -1, i = -1;
        ASSERT_EQ(sscanf(line.c_str(), "DEBUG: thread %d line %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < threads) << line;
        ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
        ++next[t];
    }
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(next[t], lines) << "lines of thread " << t << " missing";

    out = capture_stdout([] {
        trv_rpc_debug("before");
        trv_rpc_warn("now");
        trv_rpc_debug("after");
    });
    EXPECT_EQ(out, "DEBUG: before\nWARNING: now\nDEBUG: after\n");
}

} // namespace
