/*
 * Applications kept apart: each (peer, application id) pair has a worker
 * process and a module instance of its own.  The test module keeps its
 * sessions per process, so a session handle that works for one
 * application and not for another shows which instance served it.  The
 * limits that keep one client from disturbing the others are in
 * limits-test.cpp.
 */
#include "daemon-fixture.h"
#include "descendants.h"

#include <atomic>
#include <csignal>
#include <fstream>
#include <iostream>
#include <regex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace trv_test {
namespace {

using trv_wire::Connection;
using trv_wire::Request;

/* C_GetSessionInfo's code for `session` on `c` (CKR_OK when it is open);
 * ~0 when the connection failed. */
uint64_t session_state(Connection &c, uint64_t session)
{
    auto r = c.call(Request(TRV_RPC_CALL_C_GetSessionInfo).u(session));
    if (!r)
        return ~0ull;
    return r->is_error() ? r->error_code() : CKR_OK;
}

class Isolation : public DaemonTest {};

TEST_F(Isolation, ApplicationsReachOnlyTheirOwnSessions)
{
    ASSERT_TRUE(start_daemon());
    Connection a = connect(0xA), a_again = connect(0xA), b = connect(0xB);
    uint64_t mine = open_session(a);
    ASSERT_NE(mine, 0u);
    /* The same application on another connection (a client's pool). */
    EXPECT_EQ(session_state(a_again, mine), CKR_OK);
    /* Another application: the handle means nothing there. */
    EXPECT_EQ(session_state(b, mine), CKR_SESSION_HANDLE_INVALID);
    /* What the other application ends, it ends in its own module. */
    for (const Request &r : {Request(TRV_RPC_CALL_C_CloseAllSessions).u(1), Request(TRV_RPC_CALL_C_Finalize)}) {
        auto answer = b.call(r);
        ASSERT_TRUE(answer) << b.error();
    }
    EXPECT_EQ(session_state(b, mine), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(session_state(a, mine), CKR_OK) << "another application closed this one's session";
    EXPECT_TRUE(wait_stdout_count("Application ", 2));
    EXPECT_EQ(stdout_count("Application "), 2u) << "one worker per application:\n" << daemon().stdout_text();
}

TEST_F(Isolation, LastConnectionOfAnApplicationEndsItsWorkerAndSessions)
{
    ASSERT_TRUE(start_daemon());
    uint64_t session;
    {
        Connection a = connect(0xA);
        session = open_session(a);
        ASSERT_NE(session, 0u);
    }
    /* The worker finalised its module: the session went with it. */
    ASSERT_TRUE(wait_record("C_Finalize", 1)) << daemon().stdout_text();
    Connection again = connect(0xA);
    EXPECT_EQ(session_state(again, session), CKR_SESSION_HANDLE_INVALID);
}

/* The handshake of a client that offers TRV_RPC_FEATURE_REINIT: whether
 * the daemon agreed to it. */
bool agrees_to_reinit(Connection &c)
{
    using namespace trv_wire;
    auto r = c.call(handshake_request().raw(
        concat({be32(TRV_RPC_EXTENSION_MAGIC), be32(TRV_RPC_FEATURES_OFFERED | TRV_RPC_FEATURE_REINIT)})));
    if (!r || r->is_error() || r->remaining() != 8)
        return false;
    return get_be32(r->bytes().data() + r->bytes().size() - 4) & TRV_RPC_FEATURE_REINIT;
}

/* The code of `c`'s answer to `r`; ~0 when the connection failed. */
uint64_t answer_code(Connection &c, const Request &r)
{
    auto answer = c.call(r);
    if (!answer)
        return ~0ull;
    return answer->is_error() ? answer->error_code() : CKR_OK;
}

/* An application's C_Finalize where it agreed to come back finalises its
 * worker's module at once (its session gone with it).  Until the same
 * connection's handshake initialises the module again, every request of
 * anyone else who reaches that worker (another connection with the
 * application's id) is answered as by a finalised module, and that one's
 * handshake initialises nothing; another application gets a worker of its
 * own.  Then the application goes on with the same worker. */
TEST_F(Isolation, AModuleFinalisedForItsApplicationWaitsForItsConnectionAlone)
{
    ASSERT_TRUE(start_daemon());
    Connection a = connect(0xA), other = connect(0xA);
    ASSERT_TRUE(agrees_to_reinit(a)) << daemon().stdout_text();
    uint64_t session = open_session(a);
    ASSERT_NE(session, 0u);
    ASSERT_TRUE(served(other));
    EXPECT_EQ(answer_code(a, Request(TRV_RPC_CALL_C_Finalize)), CKR_OK);
    EXPECT_EQ(record_of("C_Finalize").size(), 1u);

    for (const Request &r : {Request(TRV_RPC_CALL_C_GetInfo), Request(TRV_RPC_CALL_C_GetSessionInfo).u(session),
                             Request(TRV_RPC_CALL_C_OpenSession).u(1).u(CKF_SERIAL_SESSION),
                             Request(TRV_RPC_CALL_C_Finalize)})
        EXPECT_EQ(answer_code(other, r), CKR_CRYPTOKI_NOT_INITIALIZED) << r.call_id();
    EXPECT_TRUE(agrees_to_reinit(other));
    EXPECT_EQ(answer_code(other, Request(TRV_RPC_CALL_C_GetInfo)), CKR_CRYPTOKI_NOT_INITIALIZED);
    Connection b = connect(0xB);
    EXPECT_TRUE(served(b));
    EXPECT_EQ(daemon().stdout_count("Module initialised again"), 0u) << daemon().stdout_text();

    ASSERT_TRUE(agrees_to_reinit(a));
    EXPECT_TRUE(wait_stdout_count("Module initialised again", 1)) << daemon().stdout_text();
    EXPECT_EQ(session_state(a, session), CKR_SESSION_HANDLE_INVALID);
    EXPECT_NE(open_session(a), 0u);
    EXPECT_TRUE(served(other));
    EXPECT_TRUE(wait_stdout_count("Application ", 2));
    EXPECT_EQ(stdout_count("Application "), 2u) << "A kept its worker:\n" << daemon().stdout_text();
}

/* An application that finalises its module and does not come back, having
 * gone (its connection closed) or past the worker's wait (then the daemon
 * closes it): its worker ends without initialising the module again, nor
 * finalising it twice. */
TEST_F(Isolation, AWorkerWhoseApplicationDoesNotComeBackEndsWithItsModuleFinalised)
{
    for (bool hangs_up : {true, false}) {
        SCOPED_TRACE(hangs_up ? "the application hangs up" : "the wait passes");
        /* One spare: the module's initialisations are counted. */
        ASSERT_TRUE(start_daemon({{"PKCS11_DAEMON_SPARE_WORKERS", "1"}}));
        /* The spare of the start. */
        ASSERT_TRUE(wait_record("C_Initialize", 1));
        {
            Connection a = connect(0xA);
            ASSERT_TRUE(agrees_to_reinit(a));
            ASSERT_TRUE(wait_stdout_count("Application ", 1));
            EXPECT_EQ(answer_code(a, Request(TRV_RPC_CALL_C_Finalize)), CKR_OK);
            if (!hangs_up) {
                EXPECT_FALSE(a.recv_frame(3000)) << "the daemon closes the connection";
                EXPECT_TRUE(daemon().wait_stdout("did not initialise the module again within"));
            }
        }
        pid_t worker = logged_worker(daemon().stdout_text());
        ASSERT_GT(worker, 0);
        EXPECT_TRUE(daemon().wait_stdout("Worker " + std::to_string(worker) + " exited with status 0"))
            << daemon().stdout_text();
        /* The spare of the start, then the one that took its place; an
         * initialisation by the worker would have come before its end. */
        EXPECT_TRUE(wait_record("C_Initialize", 2));
        EXPECT_EQ(record_of("C_Initialize").size(), 2u) << trv_test::read_text(record_path());
        EXPECT_EQ(record_of("C_Finalize").size(), 1u) << trv_test::read_text(record_path());
        daemon_.reset();
        unlink(record_path().c_str());
    }
}

/* A spare initialises its module at once, also while other applications
 * are served, so that a new application's first call need not wait for
 * it; but never while another worker makes a call that may change the
 * token (a module may keep what it read of the token at C_Initialize).
 * The test module's token is files that every worker's instance shares:
 * A logs in again and again, each login writing it, while new
 * applications come and take the spares, and the spares started for them
 * initialise meanwhile; none reads the token while A writes it. */
TEST_F(Isolation, SparesInitialiseAtOnceButNeverWhileTheTokenIsWritten)
{
    const std::string token = path("token");
    ASSERT_EQ(mkdir(token.c_str(), 0700), 0);
    ASSERT_TRUE(start_daemon({{"PKCS11_DAEMON_SPARE_WORKERS", "2"}, {"TRV_TESTMOD_TOKEN_DIR", token}}));
    ASSERT_TRUE(wait_record("C_Initialize", 2)) << "both spares initialise while the daemon is idle";
    Connection a = connect(0xA);
    uint64_t session = open_session(a);
    ASSERT_NE(session, 0u);
    std::atomic<bool> stop{false};
    std::atomic<int> logins{0}, failed{0};
    std::thread writer([&] {
        while (!stop) {
            auto r = a.call(Request(TRV_RPC_CALL_C_Login).u(session).u(CKU_USER).ay(trv_wire::text_bytes("1234")));
            if (!r || r->is_error())
                failed++;
            logins++;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const int newcomers = 5;
    std::vector<Connection> others;
    for (int i = 0; i < newcomers; ++i) {
        others.push_back(connect(0xB0 + i));
        EXPECT_NE(open_session(others.back()), 0u) << "application " << i;
    }
    /* Every spare initialises while A is served: the two of the start, the
     * one started for A and one for each newcomer. */
    bool all_initialised = wait_record("C_Initialize", 3 + newcomers, 10000);
    /* A's logins go on meanwhile, not held up for long. */
    for (int i = 0; i < 500 && logins < 10; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    writer.join();
    EXPECT_TRUE(all_initialised) << "the spares started while A was served wait for an application:\n"
                                 << daemon().stdout_text();
    EXPECT_GE(logins.load(), 10);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(record_of("OVERLAP"), std::vector<std::string>{});
}

/* The module's own record locks may make the kernel see a deadlock that
 * is none: the spare holds the workers' lock alone and waits in its
 * C_Initialize for the store's lock, which one thread of A holds in a
 * call that reads the token, while another thread of A asks for the
 * workers' lock for its login.  The login waits until the spare has
 * initialised, and does not go ahead unlocked. */
TEST_F(Isolation, ALoginWaitsForTheSpareThoughTheModulesLocksLookLikeADeadlock)
{
    const std::string token = path("token");
    ASSERT_EQ(mkdir(token.c_str(), 0700), 0);
    ASSERT_TRUE(start_daemon({{"PKCS11_DAEMON_SPARE_WORKERS", "1"},
                              {"TRV_TESTMOD_TOKEN_DIR", token},
                              {"TRV_TESTMOD_STORE_LOCK", "1"},
                              {"TRV_TESTMOD_TOKEN_MS", "400"}}));
    Connection a = connect(0xA), reader = connect(0xA);
    uint64_t session = open_session(a), other = open_session(reader);
    ASSERT_NE(session, 0u);
    ASSERT_NE(other, 0u);
    /* The spare started for A has initialised. */
    ASSERT_TRUE(wait_record("C_Initialize", 2, 5000));
    std::thread reading([&] {
        auto r = reader.call(Request(TRV_RPC_CALL_C_FindObjectsInit).u(other).aA({}));
        EXPECT_TRUE(r && !r->is_error());
    });
    ASSERT_TRUE(wait_record("C_FindObjectsInit", 1));
    /* B takes the spare; the one started for it waits for the store. */
    Connection b = connect(0xB);
    EXPECT_NE(open_session(b), 0u);
    ASSERT_TRUE(wait_record("C_Initialize", 3, 5000));
    auto login = a.call(Request(TRV_RPC_CALL_C_Login).u(session).u(CKU_USER).ay(trv_wire::text_bytes("1234")));
    reading.join();
    ASSERT_TRUE(login);
    EXPECT_FALSE(login->is_error());
    EXPECT_EQ(record_of("OVERLAP"), std::vector<std::string>{});
    EXPECT_EQ(stdout_count("token lock"), 0u) << daemon().stdout_text();
}

TEST_F(Isolation, OtherUidWithTheSameIdGetsAWorkerOfItsOwn)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another uid";
    /* A directory and socket that the other uid can reach. */
    chmod(dir_.path().c_str(), 0711);
    const std::string run = path("run");
    mkdir(run.c_str(), 0755);
    struct Case {
        const char *socket; /* null: the default, TCP on 127.0.0.1 */
        const char *other;  /* the other uid's application in the log */
    } cases[] = {
        {"unix", "Application uid 65534 id "},
        /* The kernel says who owns a loopback peer's socket. */
        {nullptr, "Application ip 127.0.0.1 uid 65534 id "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.socket ? c.socket : "tcp");
        std::map<std::string, std::string> env = {{"PKCS11_DAEMON_SOCKET_MODE", "0666"}};
        if (c.socket)
            env["PKCS11_DAEMON_SOCKET"] = run;
        ASSERT_TRUE(start_daemon(env));
        Connection root = connect(7);
        uint64_t session = open_session(root);
        ASSERT_NE(session, 0u);

        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(3);
            Connection other;
            if (!other.open(address(), 7))
                _exit(4);
            _exit(session_state(other, session) == CKR_SESSION_HANDLE_INVALID ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "uid 65534 reached uid 0's session\n" << daemon().stdout_text();
        EXPECT_TRUE(wait_stdout_count(c.other, 1)) << daemon().stdout_text();
        EXPECT_EQ(session_state(root, session), CKR_OK);
        root.close();
        daemon_.reset();
    }
}

TEST_F(Isolation, CrashingModuleEndsOnlyItsApplication)
{
    ASSERT_TRUE(start_daemon());
    Connection steady = connect(0xB);
    std::atomic<bool> done{false};
    std::atomic<long> calls{0}, failures{0};
    std::thread loop([&] {
        while (!done) {
            auto r = steady.call(Request(TRV_RPC_CALL_C_GetInfo));
            (r && !r->is_error() ? calls : failures)++;
        }
    });
    Connection doomed = connect(0xA);
    ASSERT_TRUE(doomed.call(Request(TRV_RPC_CALL_C_GetInfo)));
    ASSERT_TRUE(doomed.send(Request(TRV_RPC_CALL_C_SeedRandom).u(1).ay({'c', 'r', 'a', 's', 'h'})));
    EXPECT_TRUE(doomed.wait_closed(3000));
    EXPECT_TRUE(daemon().wait_stdout("ended by signal 6 (Aborted)")) << daemon().stdout_text();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    done = true;
    loop.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(calls.load(), 10);
    EXPECT_NE(daemon().stdout_text().find("WARNING: the worker of ip 127.0.0.1 uid " + std::to_string(geteuid()) + " id "),
              std::string::npos)
        << daemon().stdout_text();
    /* The application's next connection gets a new worker. */
    Connection back = connect(0xA);
    auto r = back.call(Request(TRV_RPC_CALL_C_GetInfo));
    ASSERT_TRUE(r) << back.error();
    EXPECT_FALSE(r->is_error());
}

/* A module that crashes as it initialises would crash every spare started
 * for it: they are started one a second, never side by side, however many
 * the pool misses. */
TEST_F(Isolation, SpareThatCrashesAfterReadyIsReplacedAtMostOnceASecond)
{
    const std::string crash = path("crash");
    ASSERT_TRUE(start_daemon({{"TRV_TESTMOD_CRASH_FILE", crash}, {"PKCS11_DAEMON_SPARE_WORKERS", "4"}}));
    Connection a = connect(0xA);
    ASSERT_TRUE(a.call(Request(TRV_RPC_CALL_C_GetInfo))) << a.error();
    /* A's worker was one of the four spares; the others and the one after
     * A's have initialised too, before the module starts crashing. */
    ASSERT_TRUE(wait_record("C_Initialize", 5)) << daemon().log_tail();
    std::ofstream(crash).put('\n');
    /* B, C, D and E take those four spares at once; every spare after them
     * crashes in C_Initialize, right after it said it was ready. */
    std::vector<Connection> taking;
    for (uint64_t id : {0xB, 0xC, 0xD, 0xE})
        taking.push_back(connect(id));
    for (Connection &t : taking)
        ASSERT_TRUE(t.call(Request(TRV_RPC_CALL_C_GetInfo))) << t.error();

    /* The four started for them at once crash together; after them the
     * pool tries one at a time, one a second. */
    const std::string crashed = "WARNING: the spare worker (pid ";
    ASSERT_TRUE(daemon().wait_stdout(crashed, 5000)) << daemon().log_tail();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    size_t at_first = stdout_count(crashed);
    ASSERT_TRUE(wait_stdout_count(crashed, at_first + 1, 5000)) << daemon().log_tail();
    auto first = std::chrono::steady_clock::now();
    const size_t more = 3;
    ASSERT_TRUE(wait_stdout_count(crashed, at_first + 1 + more, 15000))
        << "the spare was not replaced after it crashed\n" << daemon().log_tail();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    std::cout << "[ spares   ] " << more << " spares crashed after the first in " << seconds << " s: one every "
              << seconds / more << " s\n";
    EXPECT_GE(seconds, more * 0.9) << "spares that crash were restarted without the back-off, or side by side";
    /* The applications served are none the worse. */
    EXPECT_TRUE(a.call(Request(TRV_RPC_CALL_C_GetInfo))) << a.error();
    for (Connection &t : taking)
        EXPECT_TRUE(t.call(Request(TRV_RPC_CALL_C_GetInfo))) << t.error();

    /* Once the module initialises again, so do spares, and new
     * applications are served. */
    unlink(crash.c_str());
    size_t initialised = record_of("C_Initialize").size();
    EXPECT_TRUE(wait_record("C_Initialize", initialised + 1, 5000)) << daemon().log_tail();
    Connection f = connect(0xF);
    auto r = f.call(Request(TRV_RPC_CALL_C_GetInfo), 5000);
    EXPECT_TRUE(r && !r->is_error()) << f.error() << "\n" << daemon().log_tail();
}

/* The spare pool starts full, gives its spares back but one when no new
 * application comes for a while, and grows again, to its ceiling and no
 * further, when new applications come one right after another. */
TEST_F(Isolation, SparePoolShrinksWhenIdleAndGrowsWithNewApplications)
{
    ASSERT_TRUE(start_daemon({{"PKCS11_DAEMON_SPARE_WORKERS", "3"}}));
    size_t most = 0;
    /* The spares the main process counts, from its status line. */
    auto spares = [&]() -> size_t {
        size_t lines = stdout_count("Status: ");
        kill(daemon().pid(), SIGUSR1);
        if (!wait_stdout_count("Status: ", lines + 1))
            return ~size_t(0);
        std::smatch m;
        std::string out = daemon().stdout_text();
        std::string last = out.substr(out.rfind("Status: "));
        if (!std::regex_search(last, m, std::regex("workers \\(([0-9]+) spare")))
            return ~size_t(0);
        size_t n = std::stoul(m[1]);
        most = std::max(most, n);
        return n;
    };
    auto spares_become = [&](size_t n, int timeout_ms) {
        return trv_test::eventually([&] { return spares() == n; }, timeout_ms, 100);
    };
    EXPECT_TRUE(spares_become(3, 3000)) << daemon().log_tail();
    auto idle_since = std::chrono::steady_clock::now();
    EXPECT_TRUE(spares_become(1, 10000)) << "the pool kept its spares while idle\n" << daemon().log_tail();
    EXPECT_GE(std::chrono::steady_clock::now() - idle_since, std::chrono::seconds(4)) << "the pool shrank at once";
    std::vector<Connection> burst;
    for (int i = 0; i < 4; ++i) {
        burst.push_back(connect(0x100 + i));
        EXPECT_TRUE(served(burst.back())) << "application " << i;
    }
    EXPECT_TRUE(spares_become(3, 3000)) << "the pool did not grow with the new applications\n" << daemon().log_tail();
    EXPECT_LE(most, 3u);
    for (Connection &c : burst)
        EXPECT_TRUE(served(c));
}

/* Applications that come faster than spares start get workers of their
 * own at once; the spares that replace those they took start once these
 * have initialised, so that a burst never has more module starts at once
 * than the pool's ceiling or the applications waiting for them. */
TEST_F(Isolation, SparesStartAfterTheWorkersOfABurst)
{
    const std::string token = path("token");
    ASSERT_EQ(mkdir(token.c_str(), 0700), 0);
    ASSERT_TRUE(start_daemon({{"PKCS11_DAEMON_SPARE_WORKERS", "2"},
                              {"TRV_TESTMOD_TOKEN_DIR", token},
                              {"TRV_TESTMOD_TOKEN_MS", "300"},
                              {"TRV_TESTMOD_RECORD_RV", "1"}}));
    /* The two spares, each C_Initialize's line and the line of its return. */
    ASSERT_TRUE(wait_record("C_Initialize", 4, 5000)) << daemon().log_tail();
    /* Four new applications at once: two take the spares, two get workers
     * started for them. */
    std::vector<Connection> burst;
    for (uint64_t id = 0x10; id < 0x14; ++id)
        burst.push_back(connect(id));
    for (Connection &c : burst)
        ASSERT_TRUE(c.send(Request(TRV_RPC_CALL_C_GetInfo))) << c.error();
    for (Connection &c : burst) {
        auto r = c.recv_response(5000);
        EXPECT_TRUE(r && !r->is_error()) << c.error();
    }
    /* The pool is full again: two spares more. */
    EXPECT_TRUE(wait_record("C_Initialize", 12, 5000)) << daemon().log_tail();
    EXPECT_EQ(most_at_once("C_Initialize"), 2u) << "the spares started beside the applications' workers";
}

TEST_F(Isolation, KilledMainProcessLeavesNoWorker)
{
    ASSERT_TRUE(start_daemon());
    Connection a = connect(0xA), b = connect(0xB);
    ASSERT_NE(open_session(a), 0u);
    ASSERT_NE(open_session(b), 0u);
    std::vector<pid_t> workers = child_processes(daemon().pid());
    ASSERT_GE(workers.size(), 3u) << "two workers and the spare";
    /* A stopped worker (traced, swapped, SIGSTOPped) goes all the same. */
    kill(workers[0], SIGSTOP);
    kill(daemon().pid(), SIGKILL);
    daemon().wait_exit();
    for (int i = 0; i < 300; ++i) {
        bool any = false;
        for (pid_t w : workers)
            any |= trv_test::process_alive(w);
        if (!any)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (pid_t w : workers)
        EXPECT_FALSE(trv_test::process_alive(w)) << "worker " << w << " outlived the main process";
    /* Each worker finalised its module on the way out. */
    EXPECT_EQ(record_of("C_Finalize").size(), record_of("C_Initialize").size());
    daemon_.reset();
}

/* A worker is started from the daemon's own descriptor, and without a name
 * of its own it would show in ps and top as that descriptor's number. */
TEST_F(Isolation, WorkersShowWhatTheyAreInTheProcessList)
{
    ASSERT_TRUE(start_daemon());
    Connection c = connect(1);
    ASSERT_NE(open_session(c), 0u);
    ASSERT_TRUE(daemon().wait_stdout(": worker ")) << daemon().stdout_text();
    pid_t worker = logged_worker(daemon().stdout_text());
    ASSERT_GT(worker, 0) << daemon().stdout_text();
    EXPECT_EQ(command_name(worker), "trv-rpc-worker");
}

} // namespace
} // namespace trv_test
