/*
 * Memory that runs out in the main process costs the connections it was
 * handling at that moment, never the daemon: the applications it serves go
 * on, nothing it held is lost or left behind, and once memory is there
 * again new applications are served on the same socket.  The daemon runs
 * with libtrv-failing-new.so preloaded, which makes operator new of its
 * main thread fail while a file of the test exists; the workers run
 * without it.
 */
#include "daemon-fixture.h"

#include <csignal>
#include <fstream>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace trv_test {
namespace {

using trv_wire::Connection;
using trv_wire::Request;

bool is_socket(const std::string &file)
{
    struct stat st;
    return stat(file.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

class OutOfMemory : public DaemonTest {
  protected:
    std::string no_memory() const { return path("no-memory"); }
    /* Every allocation of the main thread fails (0), or only the Nth from
     * now on. */
    void memory_runs_out(long nth = 0)
    {
        const std::string next = no_memory() + ".next";
        std::ofstream(next) << nth << "\n";
        rename(next.c_str(), no_memory().c_str());
    }
    void memory_is_back() { unlink(no_memory().c_str()); }

    bool start(const std::string &socket)
    {
        std::map<std::string, std::string> env = {{"LD_PRELOAD", TRV_FAILING_NEW_PATH},
                                                  {"TRV_FAILING_NEW_FILE", no_memory()},
                                                  /* the workers are counted: one spare */
                                                  {"PKCS11_DAEMON_SPARE_WORKERS", "1"}};
        /* A sanitizer's runtime wants to be loaded first; the preload
         * comes before it and hands every allocation on to its malloc. */
        const char *asan = getenv("ASAN_OPTIONS");
        env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
        if (!socket.empty())
            env["PKCS11_DAEMON_SOCKET"] = socket;
        return start_daemon(env);
    }

    /* Once every connection has ended, no worker is left but the spare:
     * none was lost from the main process's books. */
    void expect_only_the_spare_left()
    {
        EXPECT_TRUE(trv_test::eventually([&] { return child_processes(daemon().pid()).size() == 1; }, 5000))
            << child_processes(daemon().pid()).size() << " workers left\n"
            << daemon().log_tail();
    }
};

TEST_F(OutOfMemory, MainProcessDropsTheConnectionsOfTheMomentAndGoesOn)
{
    struct Case {
        const char *name;
        bool unix_socket;
    } cases[] = {{"unix", true}, {"tcp", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string run = path(std::string("run-") + c.name);
        mkdir(run.c_str(), 0700);
        ASSERT_TRUE(start(c.unix_socket ? run : ""));
        Connection before = connect(0xA);
        ASSERT_TRUE(served(before)) << before.error();

        memory_runs_out();
        /* A new application, and connections that have not sent their id
         * yet, more than the main process has ever held at once: keeping
         * or routing each takes memory. */
        Connection new_application;
        bool sent = new_application.open(address(), 0xB);
        std::vector<Connection> silent(6);
        for (Connection &s : silent)
            ASSERT_TRUE(s.connect(address())) << s.error();
        /* Closed, perhaps before its id could even be sent. */
        EXPECT_TRUE(!sent || new_application.wait_closed(3000)) << "a connection without memory was kept";
        EXPECT_TRUE(daemon().wait_stdout("WARNING: out of memory in the main process: a connection was dropped"))
            << daemon().log_tail();
        /* The application served before is its worker's: it goes on. */
        EXPECT_TRUE(served(before)) << before.error();
        memory_is_back();

        /* None of those connections is left behind: each is closed, at
         * the latest by the application id's deadline. */
        for (Connection &s : silent)
            EXPECT_TRUE(s.wait_closed(5000)) << "a connection accepted without memory was never closed";
        EXPECT_TRUE(daemon().running());
        if (c.unix_socket) {
            EXPECT_TRUE(is_socket(run + "/socket.pkcs11"));
        }
        Connection later = connect(0xC), again = connect(0xA), retried = connect(0xB);
        EXPECT_TRUE(served(later)) << later.error() << "\n" << daemon().log_tail();
        EXPECT_TRUE(served(again)) << again.error();
        EXPECT_TRUE(served(retried)) << retried.error();
        EXPECT_TRUE(served(before)) << before.error();
        before.close(), later.close(), again.close(), retried.close();
        expect_only_the_spare_left();
        EXPECT_EQ(daemon().stop(SIGTERM), std::optional<int>(0)) << daemon().log_tail();
    }
}

TEST_F(OutOfMemory, AnyOneAllocationOfANewApplicationsRoutingMayFail)
{
    ASSERT_TRUE(start(""));
    Connection before = connect(0xA);
    ASSERT_TRUE(served(before)) << before.error();
    /* Each new application meets one failing allocation, the first one
     * the main process makes for it, then the second, and so on, until
     * the routing and the new spare after it need fewer.  The routing takes
     * some ten; the main loop may make a few more of its own before the
     * connection comes (a worker's end, a log line), more of them the
     * slower the build, so the count leaves room well past them. */
    int served_whole = 0;
    const long kAllocations = 32;
    for (long nth = 1; nth <= kAllocations; ++nth) {
        SCOPED_TRACE("allocation " + std::to_string(nth));
        /* The main process is idle first: the last application's worker
         * has gone and a new spare has started, as its status line says
         * (a count of processes takes a worker still ending for the spare,
         * and the new application then needs a worker of its own). */
        auto idle = [&] {
            size_t lines = stdout_count("Status: ");
            kill(daemon().pid(), SIGUSR1);
            if (!wait_stdout_count("Status: ", lines + 1))
                return false;
            std::string out = daemon().stdout_text();
            return out.find("Status: 1 applications, 2 workers (1 spare, 0 ending)", out.rfind("Status: ")) !=
                   std::string::npos;
        };
        ASSERT_TRUE(trv_test::eventually(idle, 5000)) << daemon().log_tail();
        memory_runs_out(nth);
        Connection app;
        auto r = app.open(address(), 0x100 + (uint64_t)nth) ? app.call(Request(TRV_RPC_CALL_C_GetInfo), 3000)
                                                            : std::nullopt;
        /* Served, or dropped (perhaps before its id could even be sent):
         * never left hanging. */
        if (r && !r->is_error())
            ++served_whole;
        else
            EXPECT_TRUE(!app.is_open() || app.wait_closed(3000)) << "the connection was neither served nor dropped";
        memory_is_back();
        EXPECT_TRUE(served(before)) << before.error();
    }
    std::cout << "[ memory   ] " << kAllocations << " new applications, each with one failing allocation: " << served_whole
              << " served, " << kAllocations - served_whole << " dropped\n";
    EXPECT_GT(served_whole, 0);
    Connection later = connect(0xB);
    EXPECT_TRUE(served(later)) << later.error() << "\n" << daemon().log_tail();
    before.close(), later.close();
    expect_only_the_spare_left();
}

} // namespace
} // namespace trv_test
