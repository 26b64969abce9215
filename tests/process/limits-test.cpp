/*
 * The limits that keep one client from disturbing the others: applications
 * and connections per daemon and per peer, the deadlines of a connection's
 * id and first request, idle connections, descriptors and tasks, and the
 * memory caps of requests and answers.
 */
#include "daemon-fixture.h"

#include <csignal>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace trv_test {
namespace {

using trv_wire::Bytes;
using trv_wire::Connection;
using trv_wire::Request;
using trv_wire::Response;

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

/* A peer that opens connection after connection, each with a new id, has
 * every one cost a worker's start: beyond its rate (twice that at once)
 * they are refused, while another peer's new application is served. */
TEST_F(Limits, NewApplicationsOfOnePeerAreBoundedInRateAndAnotherPeerStillGetsServed)
{
    ASSERT_TRUE(start_daemon({{"PKCS11_DAEMON_MAX_NEW_APPLICATIONS_PER_PEER", "5"}}));
    const int flood = 60;
    auto started = std::chrono::steady_clock::now();
    std::vector<Connection> sent;
    for (int i = 0; i < flood; ++i) {
        sent.push_back(connect_from(address(), "127.0.0.1", 1000 + i));
        ASSERT_TRUE(sent.back().send(Request(TRV_RPC_CALL_C_GetInfo))) << i;
    }
    /* Another peer, amid the flood. */
    Connection other = connect_from(address(), "127.0.0.2", 1000);
    EXPECT_TRUE(served(other)) << daemon().log_tail();
    int admitted = 0;
    for (Connection &c : sent) {
        auto r = c.recv_response(3000);
        admitted += r && !r->is_error();
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LE(admitted, 10 + 5 * seconds + 1) << "of " << flood << " in " << seconds << " s";
    EXPECT_GE(admitted, 10) << "the burst a quiet peer has";
    const std::string peer = "ip 127.0.0.1 uid " + std::to_string(geteuid());
    EXPECT_TRUE(daemon().wait_stdout(": " + peer + " starts new applications faster than 5 a second "
                                     "(PKCS11_DAEMON_MAX_NEW_APPLICATIONS_PER_PEER)"))
        << daemon().stdout_text();
    /* A connection of an application served already is no new one, and the
     * bucket fills again. */
    sent.clear();
    Connection again = connect_from(address(), "127.0.0.2", 1000);
    EXPECT_TRUE(served(again)) << daemon().log_tail();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    Connection later = connect_from(address(), "127.0.0.1", 5000);
    EXPECT_TRUE(served(later)) << daemon().log_tail();
}

/* A loop that starts one application after another, a little faster than
 * its rate, is slowed to the rate and never refused: what comes beyond the
 * bucket waits for its turn, in order, with a warning naming the peer. */
TEST_F(Limits, NewApplicationsOneAfterAnotherBeyondTheRateWaitTheirTurn)
{
    ASSERT_TRUE(start_daemon({{"PKCS11_DAEMON_MAX_NEW_APPLICATIONS_PER_PEER", "5"}}));
    const int loop = 16;
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < loop; ++i) {
        Connection c = connect_from(address(), "127.0.0.1", 2000 + i);
        ASSERT_TRUE(served(c)) << i << "\n" << daemon().log_tail();
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    /* Ten at once, then five a second. */
    EXPECT_GE(seconds, (loop - 10) / 5.0 - 0.3);
    const std::string peer = "ip 127.0.0.1 uid " + std::to_string(geteuid());
    EXPECT_TRUE(daemon().wait_stdout("holding back a new application of "))
        << daemon().stdout_text();
    EXPECT_TRUE(daemon().wait_stdout(": " + peer + " starts new applications faster than 5 a second"));
    EXPECT_EQ(daemon().stdout_text().find("refusing connection of "), std::string::npos) << daemon().stdout_text();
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
    pid_t worker = logged_worker(daemon().stdout_text());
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
