/*
 * Nothing stuck freezes the daemon: a worker that is stopped, told to stop,
 * blocked in the module or out of descriptors costs its own application at
 * most, never the main process that routes everyone's connections, and
 * never the daemon's own stop.
 */
#include "daemon-fixture.h"

#include "descendants.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace trv_test {
namespace {

using trv_wire::Connection;
using trv_wire::Request;
using Clock = std::chrono::steady_clock;

bool process_exists(pid_t pid)
{
    return kill(pid, 0) == 0;
}

/* Lifts this process's descriptor limit to the hard one for the test (the
 * daemon started meanwhile inherits it), and puts it back. */
class RaisedDescriptorLimit {
  public:
    RaisedDescriptorLimit()
    {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit raised = saved_;
        raised.rlim_cur = raised.rlim_max;
        setrlimit(RLIMIT_NOFILE, &raised);
    }
    ~RaisedDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

  private:
    rlimit saved_;
};

class Stuck : public DaemonTest {
  protected:
    /* The worker of the first application served, from its log line
     * (which shows a digest of the id, not the id). */
    pid_t first_worker()
    {
        const std::string text = ": worker ";
        if (!daemon().wait_stdout(text))
            return -1;
        std::string out = daemon().stdout_text();
        return (pid_t)atoi(out.c_str() + out.find(text) + text.size());
    }

    /* A connection of `appid` whose blocking C_WaitForSlotEvent the module
     * holds (the event never comes), once the module has it. */
    Connection blocked_in_the_module(uint64_t appid)
    {
        size_t waits = record_of("C_WaitForSlotEvent").size();
        Connection c = connect(appid);
        EXPECT_TRUE(c.send(Request(TRV_RPC_CALL_C_WaitForSlotEvent).u(0)));
        EXPECT_TRUE(wait_record("C_WaitForSlotEvent", waits + 1));
        return c;
    }

    std::map<std::string, std::string> never_an_event()
    {
        return {{"TRV_TESTMOD_EVENT_FILE", path("never")}, {"TRV_TESTMOD_EVENT_TIMEOUT_MS", "60000"}};
    }
};

TEST_F(Stuck, StoppedWorkerHoldsNeitherTheMainProcessNorTheStop)
{
    RaisedDescriptorLimit limit;
    ASSERT_TRUE(start_daemon({{"PKCS11_DAEMON_MAX_CONNECTIONS", "2000"}, {"PKCS11_DAEMON_MAX_PENDING", "2000"},
                              {"PKCS11_DAEMON_MAX_PENDING_PER_PEER", "2000"},
                              {"PKCS11_DAEMON_FIRST_REQUEST_TIMEOUT", "60"}}));
    Connection first = connect(0xA);
    ASSERT_TRUE(served(first));
    pid_t stopped = first_worker();
    ASSERT_GT(stopped, 0);
    ASSERT_EQ(kill(stopped, SIGSTOP), 0);
    /* More connections for the stopped worker than its channel holds:
     * the rest wait in the main process. */
    std::vector<Connection> queued;
    for (int i = 0; i < 800; ++i)
        queued.push_back(connect(0xA));
    Connection other = connect(0xB);
    EXPECT_TRUE(served(other, 2000)) << "the main process waited for a stopped worker\n" << daemon().log_tail();

    auto signalled = Clock::now();
    EXPECT_EQ(daemon().stop(SIGTERM, 20000), std::optional<int>(0));
    auto took = Clock::now() - signalled;
    EXPECT_LT(took, std::chrono::seconds(13));
    EXPECT_GE(took, std::chrono::seconds(9)) << "the stopped worker was not given its time";
    EXPECT_NE(daemon().stdout_text().find("worker " + std::to_string(stopped) + " did not stop within 10 s: killed"),
              std::string::npos)
        << daemon().log_tail();
    EXPECT_FALSE(process_exists(stopped));
}

TEST_F(Stuck, WorkerToldToStopIsRetiredAtOnceThoughACallBlocksInItsModule)
{
    ASSERT_TRUE(start_daemon(never_an_event()));
    Connection waiting = blocked_in_the_module(0xA);
    pid_t worker = first_worker();
    ASSERT_GT(worker, 0);
    ASSERT_EQ(kill(worker, SIGTERM), 0);
    /* The worker shuts its channel, then finalises its module although a
     * call blocks in it (the finalisation is what ends the call). */
    EXPECT_TRUE(wait_record("C_Finalize", 1)) << daemon().log_tail();
    /* The application's next connection goes to a new worker. */
    Connection next = connect(0xA);
    EXPECT_TRUE(served(next, 2000)) << daemon().log_tail();
    /* The old one finalised its module, which ended the wait, and exited. */
    EXPECT_TRUE(trv_test::eventually([&] { return !process_exists(worker); }, 3000))
        << "a worker told to stop waited for a call blocked in its module";
    EXPECT_TRUE(waiting.wait_closed(3000));
}

TEST_F(Stuck, ApplicationThatHangsUpDuringABlockingWaitEnds)
{
    auto env = never_an_event();
    env["PKCS11_DAEMON_MAX_APPLICATIONS"] = "1";
    ASSERT_TRUE(start_daemon(env));
    pid_t worker;
    {
        Connection waiting = blocked_in_the_module(0xA);
        worker = first_worker();
        ASSERT_GT(worker, 0);
    }
    EXPECT_TRUE(trv_test::eventually([&] { return !process_exists(worker); }, 3000))
        << "the worker of an application that hung up lived on";
    /* Its place is free for another application. */
    Connection other = connect(0xB);
    EXPECT_TRUE(served(other)) << daemon().log_tail();
}

TEST_F(Stuck, SigtermEndsCallsBlockedInTheModule)
{
    for (const char *isolation : {"application", "shared"}) {
        SCOPED_TRACE(isolation);
        auto env = never_an_event();
        env["PKCS11_DAEMON_ISOLATION"] = isolation;
        ASSERT_TRUE(start_daemon(env));
        Connection waiting = blocked_in_the_module(0xA);
        auto signalled = Clock::now();
        EXPECT_EQ(daemon().stop(SIGTERM, 10000), std::optional<int>(0)) << daemon().log_tail();
        EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(3));
    }
}

/* A module that leaves its blocked C_WaitForSlotEvent blocked after
 * C_Finalize holds neither a stop nor a worker whose main process died:
 * the process waits for the call a second at most, then says so and
 * exits. */
TEST_F(Stuck, WaitThatOutlivesFinalizeHoldsNoProcessPastItsBound)
{
    const std::string warning = "C_WaitForSlotEvent still blocks in the module 1000 ms after C_Finalize";
    struct Case {
        const char *isolation;
        int signal; /* to the daemon */
    } cases[] = {{"application", SIGTERM}, {"shared", SIGTERM}, {"application", SIGKILL}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.isolation) + " " + strsignal(c.signal));
        auto env = never_an_event();
        env["TRV_TESTMOD_EVENT_OUTLIVES_FINALIZE"] = "1";
        env["PKCS11_DAEMON_ISOLATION"] = c.isolation;
        ASSERT_TRUE(start_daemon(env));
        Connection waiting = blocked_in_the_module(0xA);
        pid_t worker = c.isolation[0] == 'a' ? first_worker() : daemon().pid();
        ASSERT_GT(worker, 0);
        auto signalled = Clock::now();
        if (c.signal == SIGTERM) {
            EXPECT_EQ(daemon().stop(SIGTERM, 15000), std::optional<int>(0)) << daemon().log_tail();
            /* Well within the stop's 10 s, in a sanitizer's build too. */
            EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(4));
            EXPECT_NE(daemon().stdout_text().find(warning), std::string::npos) << daemon().log_tail();
        } else {
            kill(daemon().pid(), SIGKILL);
            daemon().wait_exit();
        }
        EXPECT_TRUE(trv_test::eventually([&] { return !trv_test::process_alive(worker); }, 4000))
            << "the process waited for the blocked call";
        EXPECT_FALSE(daemon().stdout_text().find("did not stop within") != std::string::npos) << daemon().log_tail();
        daemon_.reset();
    }
}

TEST_F(Stuck, WorkerOutOfDescriptorsRefusesOneConnectionAndGoesOn)
{
    ASSERT_TRUE(start_daemon());
    Connection first = connect(0xA);
    ASSERT_TRUE(served(first));
    /* The application's worker gets a limit that a few dozen of its
     * connections use up. */
    pid_t worker = first_worker();
    ASSERT_GT(worker, 0);
    const rlimit low = {40, 40};
    ASSERT_EQ(prlimit(worker, RLIMIT_NOFILE, &low, nullptr), 0);

    std::vector<Connection> kept;
    int refused = 0;
    for (int i = 0; i < 60; ++i) {
        Connection c = connect(0xA);
        if (served(c, 2000))
            kept.push_back(std::move(c));
        else
            ++refused;
    }
    EXPECT_GT(refused, 0) << "the worker never reached its limit";
    EXPECT_GT(kept.size(), 10u);
    EXPECT_TRUE(daemon().wait_stdout("worker: refused a connection: no descriptor left to receive it"))
        << daemon().log_tail();
    for (Connection &c : kept)
        EXPECT_TRUE(served(c)) << "a connection the worker had taken was lost";
}

TEST_F(Stuck, WorkersInheritNoDescriptorOfTheDaemonsParent)
{
    /* A parent that leaves descriptors open across exec, as shells and
     * some service managers do: two files of the test's own, which nothing
     * of the daemon's opens, so that a worker's descriptor that names one
     * can only be the parent's. */
    const std::string strays[] = {path("stray-7"), path("stray-9")};
    for (const std::string &f : strays)
        std::ofstream(f) << "stray\n";
    daemon_ = std::make_unique<TestDaemon>(
        Module::TestModule, Env{{"TRV_TESTMOD_RECORD", record_path()}, {"STRAY_7", strays[0]}, {"STRAY_9", strays[1]}},
        Transport::Default, dir_.path());
    daemon_->run_under("/bin/sh", {"-c", "exec 7<\"$STRAY_7\" 9<>\"$STRAY_9\"; exec \"$0\" \"$@\"", TRV_DAEMON_PATH});
    daemon_->start({}, 5000);
    address_ = daemon_->address();
    Connection c = connect(0xA);
    ASSERT_TRUE(served(c));
    std::vector<pid_t> workers = child_processes(daemon().pid());
    ASSERT_FALSE(workers.empty());
    for (pid_t w : workers) {
        for (int fd : descriptors_of(w)) {
            std::string target = descriptor_target(w, fd);
            for (const std::string &f : strays)
                EXPECT_NE(target, f) << "worker " << w << " holds the parent's descriptor " << fd;
        }
    }
}

} // namespace
} // namespace trv_test
