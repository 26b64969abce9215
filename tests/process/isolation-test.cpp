/*
 * Applications kept apart: each (peer, application id) pair has a worker
 * process and a module instance of its own.  The test module keeps its
 * sessions per process, so a session handle that works for one
 * application and not for another shows which instance served it.  Also
 * the limits that keep one client from disturbing the others.
 */
#include "daemon-fixture.h"

#include "descendants.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace trv_test {
namespace {

using trv_wire::Bytes;

using trv_wire::Connection;
using trv_wire::Request;
using trv_wire::Response;

/* Opens a session on the test module's slot 1; its handle, 0 on failure. */
uint64_t open_session(Connection &c)
{
    auto r = c.call(Request(TRV_RPC_CALL_C_OpenSession).u(1).u(CKF_SERIAL_SESSION | CKF_RW_SESSION));
    if (!r || r->is_error())
        return 0;
    return r->u();
}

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

TEST_F(Isolation, SpareThatCrashesAfterReadyIsReplacedAtMostOnceASecond)
{
    const std::string crash = path("crash");
    ASSERT_TRUE(start_daemon({{"TRV_TESTMOD_CRASH_FILE", crash}}));
    Connection a = connect(0xA);
    ASSERT_TRUE(a.call(Request(TRV_RPC_CALL_C_GetInfo))) << a.error();
    /* A's worker was the first spare; the one after it has initialised
     * too, before the module starts crashing. */
    ASSERT_TRUE(wait_record("C_Initialize", 2)) << daemon().log_tail();
    std::ofstream(crash).put('\n');
    /* B takes that spare; every spare after it crashes in C_Initialize,
     * right after it said it was ready. */
    Connection b = connect(0xB);
    ASSERT_TRUE(b.call(Request(TRV_RPC_CALL_C_GetInfo))) << b.error();

    const std::string crashed = "WARNING: the spare worker (pid ";
    ASSERT_TRUE(daemon().wait_stdout(crashed, 5000)) << daemon().log_tail();
    auto first = std::chrono::steady_clock::now();
    size_t at_first = stdout_count(crashed);
    const size_t more = 3;
    ASSERT_TRUE(wait_stdout_count(crashed, at_first + more, 15000))
        << "the spare was not replaced after it crashed\n" << daemon().log_tail();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    std::cout << "[ spares   ] " << more << " spares crashed after the first in " << seconds << " s: one every "
              << seconds / more << " s\n";
    EXPECT_GE(seconds, more * 0.9) << "spares that crash were restarted without the back-off";
    /* The applications served are none the worse. */
    EXPECT_TRUE(a.call(Request(TRV_RPC_CALL_C_GetInfo))) << a.error();
    EXPECT_TRUE(b.call(Request(TRV_RPC_CALL_C_GetInfo))) << b.error();

    /* Once the module initialises again, so do spares, and new
     * applications are served. */
    unlink(crash.c_str());
    size_t initialised = record_of("C_Initialize").size();
    EXPECT_TRUE(wait_record("C_Initialize", initialised + 1, 5000)) << daemon().log_tail();
    Connection c = connect(0xC);
    auto r = c.call(Request(TRV_RPC_CALL_C_GetInfo), 5000);
    EXPECT_TRUE(r && !r->is_error()) << c.error() << "\n" << daemon().log_tail();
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

/* ------------------------------------------------------------- limits */

class Limits : public DaemonTest {};

/* How many of two answers are the memory cap's refusal. */
int memory_refusals(const Response &first, const Response &second)
{
    int refused = 0;
    for (const Response *r : {&first, &second})
        refused += r->is_error() && r->error_code() == CKR_DEVICE_MEMORY;
    return refused;
}

TEST_F(Limits, ApplicationsAndConnectionsBeyondTheLimitsAreRefused)
{
    ASSERT_TRUE(start_daemon({{"PKCS11_DAEMON_MAX_APPLICATIONS", "2"}, {"PKCS11_DAEMON_MAX_CONNECTIONS", "2"}}));
    Connection a1 = connect(1), a2 = connect(1), b = connect(2);
    for (Connection *c : {&a1, &a2, &b})
        ASSERT_TRUE(c->call(Request(TRV_RPC_CALL_C_GetInfo))) << c->error();
    /* A connection is refused when its first request comes: nothing is
     * decided for it before. */
    Connection third_app = connect(3);
    third_app.call(Request(TRV_RPC_CALL_C_GetInfo), 3000);
    EXPECT_TRUE(third_app.wait_closed(3000));
    EXPECT_TRUE(daemon().wait_stdout("2 applications are served already (PKCS11_DAEMON_MAX_APPLICATIONS)"))
        << daemon().stdout_text();
    Connection a3 = connect(1);
    a3.call(Request(TRV_RPC_CALL_C_GetInfo), 3000);
    EXPECT_TRUE(a3.wait_closed(3000));
    EXPECT_TRUE(daemon().wait_stdout("it has 2 connections already (PKCS11_DAEMON_MAX_CONNECTIONS)"))
        << daemon().stdout_text();
    /* Nothing else is disturbed, and room made is room again. */
    EXPECT_TRUE(a1.call(Request(TRV_RPC_CALL_C_GetInfo)));
    b.close();
    bool served = false;
    for (int i = 0; i < 30 && !served; ++i) {
        Connection now = connect(3);
        auto r = now.call(Request(TRV_RPC_CALL_C_GetInfo), 1000);
        served = r && !r->is_error();
        if (!served)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(served) << "the application that ended left no room\n" << daemon().stdout_text();
}

TEST_F(Limits, SlowFirstRequestIsCutOffButIdleServedConnectionsStay)
{
    ASSERT_TRUE(start_daemon({{"PKCS11_DAEMON_FIRST_REQUEST_TIMEOUT", "1"}}));
    Connection silent;
    ASSERT_TRUE(silent.connect(address()));
    Connection id_only = connect(5);
    Connection half_frame = connect(6);
    ASSERT_TRUE(half_frame.send_raw(Bytes{0, 0}));
    Connection served = connect(7);
    ASSERT_TRUE(served.call(Request(TRV_RPC_CALL_C_GetInfo)));
    for (Connection *c : {&silent, &id_only, &half_frame})
        EXPECT_TRUE(c->wait_closed(4000)) << "a connection that sent no first request was kept";
    EXPECT_TRUE(wait_stdout_count("first request within 1 s", 2)) << daemon().stdout_text();
    EXPECT_TRUE(daemon().wait_stdout("no application id within 1000 ms")) << daemon().stdout_text();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(served.call(Request(TRV_RPC_CALL_C_GetInfo))) << "an idle connection was cut off";
}

/* A connection from `source` (an address of 127.0.0.0/8: another peer on
 * this host) that has sent only its application id, or nothing when
 * `appid` is 0. */
Connection connect_from(const std::string &address, const std::string &source, uint64_t appid)
{
    Connection c;
    c.bind_source(source);
    EXPECT_TRUE(appid ? c.open(address, appid) : c.connect(address)) << c.error();
    return c;
}

TEST_F(Limits, ApplicationsOfOnePeerAreBoundedAndAnotherPeerStillGetsServed)
{
    ASSERT_TRUE(start_daemon({{"PKCS11_DAEMON_MAX_APPLICATIONS_PER_PEER", "2"}}));
    Connection a1 = connect_from(address(), "127.0.0.1", 1), a2 = connect_from(address(), "127.0.0.1", 2);
    ASSERT_TRUE(served(a1) && served(a2));
    Connection a3 = connect_from(address(), "127.0.0.1", 3);
    a3.call(Request(TRV_RPC_CALL_C_GetInfo), 3000);
    EXPECT_TRUE(a3.wait_closed(3000));
    /* A peer on this host is its address and the uid that owns its socket. */
    const std::string peer = "ip 127.0.0.1 uid " + std::to_string(geteuid());
    EXPECT_TRUE(daemon().wait_stdout("refusing connection of " + peer + " id ")) << daemon().stdout_text();
    EXPECT_TRUE(daemon().wait_stdout(": " + peer + " has 2 applications served already "
                                     "(PKCS11_DAEMON_MAX_APPLICATIONS_PER_PEER)"))
        << daemon().stdout_text();
    /* The same application id from another peer is that peer's own. */
    Connection b3 = connect_from(address(), "127.0.0.2", 3);
    EXPECT_TRUE(served(b3)) << daemon().stdout_text();
    /* Another connection of an application served already is not a new one. */
    Connection a1_again = connect_from(address(), "127.0.0.1", 1);
    EXPECT_TRUE(served(a1_again)) << daemon().stdout_text();
}

TEST_F(Limits, ConnectionsWithoutTheirIdAreBoundedPerPeerAndInTotal)
{
    ASSERT_TRUE(start_daemon({{"PKCS11_DAEMON_MAX_PENDING_PER_PEER", "3"},
                              {"PKCS11_DAEMON_MAX_PENDING", "5"},
                              {"PKCS11_DAEMON_FIRST_REQUEST_TIMEOUT", "30"}}));
    std::vector<Connection> silent;
    auto hold = [&](const char *source) {
        silent.push_back(connect_from(address(), source, 0));
        /* Each is taken in before the next, so the order is the daemon's. */
        EXPECT_TRUE(daemon().wait_stdout_count("New connection from ", silent.size())) << daemon().stdout_text();
    };
    for (int i = 0; i < 3; ++i)
        hold("127.0.0.1");
    struct Case {
        const char *source;
        const char *refusal;
    } cases[] = {
        {"127.0.0.1", "ip 127.0.0.1 uid 0 has 3 connections waiting for their application id already "
                      "(PKCS11_DAEMON_MAX_PENDING_PER_PEER)"},
        {nullptr, nullptr}, /* two more from another peer fill the total */
        {"127.0.0.3", "5 connections wait for their application id already (PKCS11_DAEMON_MAX_PENDING)"},
    };
    for (const Case &c : cases) {
        if (!c.source) {
            hold("127.0.0.2");
            hold("127.0.0.2");
            continue;
        }
        SCOPED_TRACE(c.source);
        Connection refused = connect_from(address(), c.source, 0);
        EXPECT_TRUE(refused.wait_closed(1500)) << "a connection beyond the bound was kept";
        EXPECT_TRUE(daemon().wait_stdout(c.refusal)) << daemon().stdout_text();
    }
    /* Held to the bound, the silent ones still end at the id's deadline,
     * and room made is room again. */
    for (Connection &c : silent)
        EXPECT_TRUE(c.wait_closed(4000));
    Connection after = connect_from(address(), "127.0.0.1", 9);
    EXPECT_TRUE(served(after)) << daemon().stdout_text();
}

TEST_F(Limits, TheIdHasAShortDeadlineAndTheFirstRequestItsOwn)
{
    ASSERT_TRUE(start_daemon({{"PKCS11_DAEMON_FIRST_REQUEST_TIMEOUT", "30"}}));
    Connection silent, id_only = connect(5);
    ASSERT_TRUE(silent.connect(address()));
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(silent.wait_closed(5000)) << "a connection that sent no id was kept";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    EXPECT_TRUE(daemon().wait_stdout("no application id within 2000 ms")) << daemon().stdout_text();
    /* The one that sent its id has the first request's 30 s. */
    EXPECT_TRUE(served(id_only));
}

TEST_F(Limits, DescriptorLimitIsRaisedAndConnectionsFitTheTaskLimit)
{
    /* A service's limits: a low soft descriptor limit below a higher hard
     * one, and few tasks. */
    rlimit saved_files, saved_tasks;
    getrlimit(RLIMIT_NOFILE, &saved_files);
    getrlimit(RLIMIT_NPROC, &saved_tasks);
    rlimit files = {256, std::min<rlim_t>(saved_files.rlim_max, 4096)};
    rlimit tasks = {200, 200};
    setrlimit(RLIMIT_NOFILE, &files);
    setrlimit(RLIMIT_NPROC, &tasks);
    bool started = start_daemon({{"PKCS11_DAEMON_MAX_APPLICATIONS", "4"}});
    setrlimit(RLIMIT_NOFILE, &saved_files);
    setrlimit(RLIMIT_NPROC, &saved_tasks);
    ASSERT_TRUE(started);
    EXPECT_EQ(resource_limit(daemon().pid(), "Max open files").first, std::to_string(files.rlim_max));

    /* 200 tasks less what four workers need leave 120 connections, 60 for
     * one peer. */
    std::vector<Connection> held;
    for (int i = 0; i < 60; ++i) {
        held.push_back(connect_from(address(), "127.0.0.1", 1 + i % 2));
        ASSERT_TRUE(served(held.back())) << i << "\n" << daemon().log_tail();
    }
    Connection beyond = connect_from(address(), "127.0.0.1", 1);
    beyond.call(Request(TRV_RPC_CALL_C_GetInfo), 3000);
    EXPECT_TRUE(beyond.wait_closed(3000));
    EXPECT_TRUE(daemon().wait_stdout(" holds 60 connections, what the daemon's task limit leaves for one peer"))
        << daemon().log_tail();
    Connection other_peer = connect_from(address(), "127.0.0.2", 1);
    EXPECT_TRUE(served(other_peer));
}

/* Where this host mounts cgroup version 1's pids controller, and this
 * process's cgroup in it; empty when it has none. */
std::pair<std::string, std::string> v1_pids_cgroup()
{
    std::string path;
    std::ifstream cgroup(proc_path(getpid(), "cgroup"));
    for (std::string line; std::getline(cgroup, line);) {
        size_t first = line.find(':'), second = line.find(':', first + 1);
        std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
        if (second != std::string::npos && controllers.find(",pids,") != std::string::npos)
            path = line.substr(second + 1);
    }
    std::ifstream mounts(proc_path(getpid(), "mountinfo"));
    for (std::string line; !path.empty() && std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string skip, root, point, word, type, source, options;
        fields >> skip >> skip >> skip >> root >> point;
        while (fields >> word && word != "-") {
        }
        fields >> type >> source >> options;
        if (type == "cgroup" && ("," + options + ",").find(",pids,") != std::string::npos && root == "/")
            return {point, path == "/" ? "" : path};
    }
    return {};
}

TEST_F(Limits, AVersionOnePidsLimitIsSeen)
{
    auto [mount, mine] = v1_pids_cgroup();
    if (mount.empty())
        GTEST_SKIP() << "this host has no cgroup version 1 pids controller mounted";
    const std::string group = mount + mine + "/trv-test-" + std::to_string(getpid());
    if (mkdir(group.c_str(), 0755) != 0)
        GTEST_SKIP() << "cannot make a pids cgroup in " << mount + mine << ": " << strerror(errno);
    /* The daemon alone in a cgroup of 200 tasks, put there by the shell
     * that becomes it; the cgroup goes once the daemon has. */
    struct Cleanup {
        std::unique_ptr<TestDaemon> &daemon;
        std::string group;
        ~Cleanup()
        {
            if (daemon && daemon->running())
                daemon->stop(SIGTERM);
            rmdir(group.c_str());
        }
    } cleanup{daemon_, group};
    std::ofstream(group + "/pids.max") << "200\n";
    daemon_ = std::make_unique<TestDaemon>(Module::TestModule, Env{}, Transport::Default, dir_.path());
    daemon_->run_under("/bin/sh", {});
    ASSERT_TRUE(daemon_->spawn({"-c", "echo $$ >\"$0/cgroup.procs\" && exec \"$1\" \"$2\"", group, TRV_DAEMON_PATH,
                                TRV_TESTMOD_PATH},
                               {{"PKCS11_DAEMON_MAX_APPLICATIONS", "4"}, {"TRV_TESTMOD_RECORD", record_path()}}));
    std::optional<std::string> where = daemon_->wait_listening();
    ASSERT_TRUE(where) << daemon_->stdout_text() << daemon_->stderr_text();
    address_ = *where;

    /* 200 tasks less the daemon's own and what four workers need leave
     * about 118 connections, half of them for one peer. */
    const std::regex refused(" holds ([0-9]+) connections, what the daemon's task limit leaves for one peer");
    std::vector<Connection> held;
    std::smatch m;
    std::string out;
    for (int i = 0; i < 70 && !std::regex_search(out, m, refused); ++i) {
        held.push_back(connect_from(address(), "127.0.0.1", 1 + i % 2));
        served(held.back(), 1000);
        out = daemon().stdout_text();
    }
    ASSERT_TRUE(std::regex_search(out, m, refused)) << "70 connections of one peer in a cgroup of 200 tasks\n"
                                                     << daemon().log_tail();
    EXPECT_GE(std::stoi(m[1]), 55);
    EXPECT_LE(std::stoi(m[1]), 60);
    Connection other_peer = connect_from(address(), "127.0.0.2", 1);
    EXPECT_TRUE(served(other_peer)) << daemon().log_tail();
}

TEST_F(Limits, IdleConnectionsEndButNotTheLastOneNorACallInProgress)
{
    const std::string event = path("event");
    ASSERT_TRUE(start_daemon({{"PKCS11_DAEMON_IDLE_TIMEOUT", "1"},
                              {"TRV_TESTMOD_EVENT_FILE", event},
                              {"TRV_TESTMOD_EVENT_TIMEOUT_MS", "30000"}}));
    /* Two idle connections of one application: one ends, the last stays
     * (the application's sessions live as long as it does). */
    Connection a1 = connect(0xA), a2 = connect(0xA);
    ASSERT_TRUE(served(a1) && served(a2));
    /* A connection whose call blocks in the module is not idle. */
    Connection waiting = connect(0xB), idle = connect(0xB);
    ASSERT_TRUE(served(waiting) && served(idle));
    ASSERT_TRUE(waiting.send(Request(TRV_RPC_CALL_C_WaitForSlotEvent).u(0)));
    ASSERT_TRUE(wait_record("C_WaitForSlotEvent", 1));
    EXPECT_TRUE(wait_stdout_count("sent no request for 1 s (PKCS11_DAEMON_IDLE_TIMEOUT)", 2, 5000))
        << daemon().stdout_text();
    EXPECT_TRUE(idle.wait_closed(3000));
    EXPECT_EQ((int)served(a1) + (int)served(a2), 1) << daemon().stdout_text();
    std::ofstream(event).put('x');
    auto r = waiting.recv_response(5000);
    ASSERT_TRUE(r) << "the idle time-out ended a call in progress";
    EXPECT_FALSE(r->is_error());
}

TEST_F(Limits, RequestsBeyondTheMemoryCapFailAndTheConnectionGoesOn)
{
    ASSERT_TRUE(start_daemon({{"PKCS11_DAEMON_MAX_REQUEST", "65536"}}));
    Connection c = connect(1);
    uint64_t s = open_session(c);
    ASSERT_NE(s, 0u);
    const Request too_much[] = {
        /* an output buffer beyond the cap */
        Request(TRV_RPC_CALL_C_GenerateRandom).u(s).fy(1 << 20),
        /* a frame beyond the cap */
        Request(TRV_RPC_CALL_C_SeedRandom).u(s).ay(Bytes(100000, 0x5a)),
    };
    for (const Request &r : too_much) {
        auto answer = c.call(r);
        ASSERT_TRUE(answer) << c.error();
        EXPECT_TRUE(answer->is_error());
        EXPECT_EQ(answer->error_code(), CKR_DEVICE_MEMORY);
        auto next = c.call(Request(TRV_RPC_CALL_C_GenerateRandom).u(s).fy(1000));
        ASSERT_TRUE(next) << "the connection did not go on";
        EXPECT_FALSE(next->is_error());
    }
}

/* The worker that serves application `appid`, from its log line; -1 when
 * there is none yet. */
pid_t worker_pid(const std::string &out)
{
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("Application [^\n]*: worker ([0-9]+)")))
        return -1;
    return (pid_t)std::stol(m[1]);
}

/* A worker is started from the daemon's own descriptor, and without a name
 * of its own it would show in ps and top as that descriptor's number. */
TEST_F(Isolation, WorkersShowWhatTheyAreInTheProcessList)
{
    ASSERT_TRUE(start_daemon());
    Connection c = connect(1);
    ASSERT_NE(open_session(c), 0u);
    ASSERT_TRUE(daemon().wait_stdout(": worker ")) << daemon().stdout_text();
    pid_t worker = worker_pid(daemon().stdout_text());
    ASSERT_GT(worker, 0) << daemon().stdout_text();
    EXPECT_EQ(command_name(worker), "trv-rpc-worker");
}

TEST_F(Limits, FramesAtAndJustOverTheCapAreAnsweredAndTheConnectionGoesOn)
{
    /* Below the wire's limit (0x0FFFFFFE) a frame the cap refuses is
     * answered, and its warning says which way it does not fit. */
    struct Case {
        const char *cap; /* PKCS11_DAEMON_MAX_REQUEST; null for the default, 256 MiB */
        uint32_t length;
        const char *warning;
    } cases[] = {
        {"65536", 65536, "request of 65536 bytes leaves no room for its answer within PKCS11_DAEMON_MAX_REQUEST (65536 bytes)"},
        {"65536", 65537, "request of 65537 bytes is larger than PKCS11_DAEMON_MAX_REQUEST (65536 bytes)"},
        {"16777216", 16777216 - 100,
         "request of 16777116 bytes leaves no room for its answer within PKCS11_DAEMON_MAX_REQUEST (16777216 bytes)"},
        {nullptr, 0x0FFFFFFE,
         "request of 268435454 bytes leaves no room for its answer within PKCS11_DAEMON_MAX_REQUEST (268435456 bytes)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes");
        std::map<std::string, std::string> env;
        if (c.cap)
            env["PKCS11_DAEMON_MAX_REQUEST"] = c.cap;
        ASSERT_TRUE(start_daemon(env));
        Connection conn = connect(1);
        /* A connection that has served a call holds its messages' buffers. */
        ASSERT_TRUE(served(conn));
        Bytes frame(4 + (size_t)c.length, 0);
        frame[0] = (uint8_t)(c.length >> 24);
        frame[1] = (uint8_t)(c.length >> 16);
        frame[2] = (uint8_t)(c.length >> 8);
        frame[3] = (uint8_t)c.length;
        ASSERT_TRUE(conn.send_raw(frame)) << conn.error();
        frame = Bytes();
        auto answer = conn.recv_response(20000);
        ASSERT_TRUE(answer) << conn.error() << "\n" << daemon().stdout_text();
        EXPECT_TRUE(answer->is_error());
        EXPECT_EQ(answer->error_code(), CKR_DEVICE_MEMORY);
        EXPECT_TRUE(conn.call(Request(TRV_RPC_CALL_C_GetInfo))) << "the connection did not go on";
        EXPECT_TRUE(daemon().wait_stdout(std::string("WARNING: ") + c.warning + ": answered CKR_DEVICE_MEMORY\n"))
            << daemon().stdout_text();
        daemon_.reset();
    }
}

TEST_F(Limits, TheAnswersCopyCountsAgainstTheRequestCap)
{
    /* An output buffer just under the cap: with its copy in the answer the
     * request would hold twice the cap. */
    const long cap = 64l << 20;
    ASSERT_TRUE(start_daemon({{"PKCS11_DAEMON_MAX_REQUEST", std::to_string(cap)}}));
    Connection c = connect(1);
    uint64_t s = open_session(c);
    ASSERT_NE(s, 0u);
    ASSERT_TRUE(daemon().wait_stdout(": worker ")) << daemon().stdout_text();
    pid_t worker = worker_pid(daemon().stdout_text());
    ASSERT_GT(worker, 0) << daemon().stdout_text();
    long before = status_number(worker, "VmHWM");
    auto big = c.call(Request(TRV_RPC_CALL_C_GenerateRandom).u(s).fy((uint64_t)cap - 4096), 20000);
    ASSERT_TRUE(big) << c.error();
    EXPECT_TRUE(big->is_error());
    EXPECT_EQ(big->error_code(), CKR_DEVICE_MEMORY);
    long grown_kb = status_number(worker, "VmHWM") - before;
#ifndef TRV_PROCESS_SANITIZED
    EXPECT_LE(grown_kb, cap / 1024 * 11 / 10) << "the worker held " << grown_kb << " KiB for a cap of " << cap / 1024;
#else
    (void)grown_kb; /* a sanitizer's shadow memory counts in the figure */
#endif
    /* Half the cap fits, answer and all. */
    auto half = c.call(Request(TRV_RPC_CALL_C_GenerateRandom).u(s).fy((uint64_t)cap / 2 - 4096), 20000);
    ASSERT_TRUE(half) << c.error();
    EXPECT_FALSE(half->is_error());
}

TEST_F(Limits, AWorkersRequestsTogetherStayWithinItsTotal)
{
    /* Each request fits its own cap; two at once do not fit the worker's
     * total.  The first is held by a client that does not read its answer,
     * far larger than the sockets' buffers. */
    const long cap = 64l << 20;
    ASSERT_TRUE(start_daemon({{"PKCS11_DAEMON_MAX_REQUEST", std::to_string(cap)},
                              {"PKCS11_DAEMON_MAX_WORKER_MEMORY", std::to_string(cap + (1 << 20))}}));
    Connection holder = connect(1), other = connect(1);
    uint64_t s = open_session(holder);
    ASSERT_NE(s, 0u);
    const Request half = Request(TRV_RPC_CALL_C_GenerateRandom).u(s).fy((uint64_t)cap / 2 - 4096);
    ASSERT_TRUE(holder.send(half));
    /* The module is called once the output buffer is had. */
    ASSERT_TRUE(wait_record("C_GenerateRandom", 1, 10000));
    auto second = other.call(half, 10000);
    ASSERT_TRUE(second) << other.error();
    auto first = holder.recv_response(10000);
    ASSERT_TRUE(first) << holder.error();
    /* Which of the two is refused depends on which built its answer
     * first; one of them is, and both may be: the first's answer may fail
     * while the second holds its output buffer, and the second's while the
     * first has not yet let its own go. */
    EXPECT_GE(memory_refusals(*first, *second), 1) << "two requests beyond the worker's total were served";
    /* Once the holder has read its answer, there is room again. */
    auto after = other.call(half, 10000);
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->is_error());
}

TEST_F(Limits, TheWorkersRequestsTogetherStayWithinTheDaemonsTotal)
{
    /* The same as one worker's total, across two applications' workers;
     * the workers' own totals are out of the way. */
    const long cap = 64l << 20;
    ASSERT_TRUE(start_daemon({{"PKCS11_DAEMON_MAX_REQUEST", std::to_string(cap)},
                              {"PKCS11_DAEMON_MAX_WORKER_MEMORY", "0"},
                              {"PKCS11_DAEMON_MAX_MEMORY", std::to_string(cap + (1 << 20))}}));
    Connection holder = connect(1), other = connect(2);
    uint64_t mine = open_session(holder), theirs = open_session(other);
    ASSERT_NE(mine, 0u);
    ASSERT_NE(theirs, 0u);
    ASSERT_TRUE(holder.send(Request(TRV_RPC_CALL_C_GenerateRandom).u(mine).fy((uint64_t)cap / 2 - 4096)));
    ASSERT_TRUE(wait_record("C_GenerateRandom", 1, 10000));
    auto second = other.call(Request(TRV_RPC_CALL_C_GenerateRandom).u(theirs).fy((uint64_t)cap / 2 - 4096), 10000);
    ASSERT_TRUE(second) << other.error();
    auto first = holder.recv_response(10000);
    ASSERT_TRUE(first) << holder.error();
    /* One of them is refused, or both (as within one worker). */
    EXPECT_GE(memory_refusals(*first, *second), 1) << "two workers' requests beyond the daemon's total were served";
    /* What a worker held is given back with it: its application ends, and
     * the other may take the whole total's room. */
    holder.close();
    auto after = other.call(Request(TRV_RPC_CALL_C_GenerateRandom).u(theirs).fy((uint64_t)cap / 2 - 4096), 10000);
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->is_error());
}

TEST_F(Limits, AnAnswerNobodyReadsIsDroppedAfterTheWriteTimeout)
{
    ASSERT_TRUE(start_daemon({{"PKCS11_DAEMON_WRITE_TIMEOUT", "1"}}));
    Connection reader = connect(1), sleeper = connect(1);
    uint64_t s = open_session(reader);
    ASSERT_NE(s, 0u);
    /* Far more than the sockets' buffers hold. */
    ASSERT_TRUE(sleeper.send(Request(TRV_RPC_CALL_C_GenerateRandom).u(s).fy(32 << 20)));
    EXPECT_TRUE(daemon().wait_stdout("has not read for 1 s (PKCS11_DAEMON_WRITE_TIMEOUT)", 8000))
        << daemon().stdout_text();
    /* What had come is read; then the connection ends short of the answer. */
    Bytes received;
    EXPECT_TRUE(sleeper.wait_closed(5000, &received));
    EXPECT_LT(received.size(), (size_t)(32 << 20));
    EXPECT_TRUE(reader.call(Request(TRV_RPC_CALL_C_GetInfo))) << "another connection was disturbed";
}

TEST_F(Limits, AcceptAtTheDescriptorLimitBacksOff)
{
    for (const char *isolation : {"shared", "application"}) {
        SCOPED_TRACE(isolation);
        /* The daemon gets a descriptor limit, soft and hard (it raises the
         * soft one to the hard one at start), that a few connections use
         * up; the clients keep theirs. */
        ASSERT_TRUE(start_daemon({{"PKCS11_DAEMON_ISOLATION", isolation}}));
        const rlimit low = {40, 40};
        ASSERT_EQ(prlimit(daemon().pid(), RLIMIT_NOFILE, &low, nullptr), 0);

        std::vector<Connection> held;
        for (int i = 0; i < 60; ++i) {
            Connection c;
            if (c.connect(address()))
                held.push_back(std::move(c));
        }
        ASSERT_TRUE(daemon().wait_stdout("cannot accept pkcs11 connection: Too many open files"))
            << daemon().stdout_text();
        long before = cpu_ticks(daemon().pid());
        std::this_thread::sleep_for(std::chrono::seconds(2));
        long used = cpu_ticks(daemon().pid()) - before;
        EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 5) << "the daemon spun at its descriptor limit";
        EXPECT_LE(stdout_count("cannot accept pkcs11 connection"), 4u) << "the warning was not held to once a second";
        held.clear();
        Connection after;
        ASSERT_TRUE(after.open(address(), 9, 5000));
        EXPECT_TRUE(after.call(Request(TRV_RPC_CALL_C_GetInfo), 5000)) << daemon().stdout_text();
        after.close();
        EXPECT_EQ(daemon().stop(SIGTERM), std::optional<int>(0));
    }
}

} // namespace
} // namespace trv_test
