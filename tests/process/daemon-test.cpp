/*
 * The daemon as a process: its command line, loading and initialising the
 * module, the listening address forms, serialised calls into a module that
 * cannot lock, and the clean stop on SIGTERM or SIGINT.
 */
#include "daemon-fixture.h"

#include <atomic>
#include <csignal>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>
#include <functional>
#include <regex>
#include <sys/stat.h>
#include <thread>

namespace trv_test {
namespace {

using trv_wire::Bytes;
using trv_wire::Connection;
using trv_wire::Request;

// Compared in full: it is all of stderr after a wrong argument count, and the tail of stderr after
// a setting that cannot be read. A change to the daemon's wording has to be made here too, to the
// letter.
const std::string kUsage = "usage: trv-rpc-daemon-standalone [OPTIONS] MODULE\n"
                           "The address comes from PKCS11_DAEMON_SOCKET or --socket=ADDRESS; "
                           "trv-rpc-daemon-standalone --help lists every setting.\n";

bool is_socket(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Uses lstat, so that a symbolic link counts as present even when its target is missing. The tests
// use this to show that nothing at all was left at a path.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

/* What dlopen says about `path`, as the daemon will print it. */
std::string dlopen_error(const std::string &path)
{
    // The wording comes from the dynamic loader and differs between systems, so the expected text
    // is obtained by making the same failing call here instead of being written out.
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // A library that loads after all yields a text the daemon cannot have printed, so the
    // comparison in the test fails visibly.
    if (h) {
        dlclose(h);
        return "(loaded)";
    }
    return dlerror();
}

std::string dlsym_error(const std::string &path)
{
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h)
        return dlerror();
    // Clears any error still pending, so that the text read after dlsym belongs to dlsym.
    dlerror();
    void *sym = dlsym(h, "C_GetFunctionList");
    // The message is copied into a string before dlclose, which may replace the loader's own
    // buffer.
    std::string text = sym ? "(found)" : dlerror();
    dlclose(h);
    return text;
}

/* One C_GetInfo, which every module answers. */
bool serves_get_info(Connection &c)
{
    // An empty result (no answer) is tested first. After that an error response, the answer to
    // another call, or a response whose fields cannot all be read counts as not served.
    auto r = c.call(Request(TRV_RPC_CALL_C_GetInfo));
    return r && !r->is_error() && r->call_id() == TRV_RPC_CALL_C_GetInfo && r->read_all_fields();
}

class DaemonCommandLine : public DaemonTest {};

TEST_F(DaemonCommandLine, WrongArgumentCountPrintsUsageAndExitsTwo)
{
    // One argument too few and one too many: the module path is the single positional argument.
    const std::vector<std::vector<std::string>> cases = {{}, {TRV_TESTMOD_PATH, TRV_TESTMOD_PATH}};
    for (const auto &args : cases) {
        // The record file is where a loaded module would leave its trace. Nothing removes it
        // between the two runs, so the one check after the loop covers both.
        spawn(args, {{"TRV_TESTMOD_RECORD", record_path()}});
        EXPECT_EQ(daemon().wait_exit(), std::optional<int>(2)) << args.size() << " arguments";
        EXPECT_EQ(daemon().stderr_text(), kUsage);
        EXPECT_EQ(daemon().stdout_text(), "");
    }
    EXPECT_TRUE(record().empty()) << "the module was loaded";
}

TEST_F(DaemonCommandLine, StartupFailuresNameTheModuleAndExitOne)
{
    const std::string missing = path("missing-module.so");
    // `expected` is the whole of stderr, hints included, so an extra or missing line fails the
    // case as much as a wrong code does.
    struct Case {
        std::string module;
        std::map<std::string, std::string> env;
        std::string expected;
    } cases[] = {
        {missing, {}, "couldn't open library: " + missing + ": " + dlopen_error(missing) + "\n"},
        {TRV_NOFUNCLIST_PATH,
         {},
         std::string("couldn't find C_GetFunctionList in library: ") + TRV_NOFUNCLIST_PATH + ": " +
             dlsym_error(TRV_NOFUNCLIST_PATH) + "\n"},
        {TRV_TESTMOD_PATH,
         {{"TRV_TESTMOD_NULL_LIST", "1"}},
         std::string("couldn't get function list from C_GetFunctionListin libary: ") + TRV_TESTMOD_PATH +
             ": 0x00000000 (CKR_OK, but no function list)\n"},
        /* The value's name after it; a hint where the module's own
         * configuration is the likely cause. */
        {TRV_TESTMOD_PATH,
         {{"TRV_TESTMOD_RV", "C_Initialize=0x191"}},
         std::string("couldn't initialize module: ") + TRV_TESTMOD_PATH +
             ": 0x00000191 (CKR_CRYPTOKI_ALREADY_INITIALIZED)\n"},
        {TRV_TESTMOD_PATH,
         {{"TRV_TESTMOD_RV", "C_Initialize=0x5"}},
         std::string("couldn't initialize module: ") + TRV_TESTMOD_PATH + ": 0x00000005 (CKR_GENERAL_ERROR)\n" +
             "hint: check the module's own configuration (files, environment variables) and that uid " +
             std::to_string(geteuid()) + ", who runs the daemon, may use it\n"},
        /* A module that wants a configuration string: where it goes, and
         * a wrong one refused without being shown. */
        {TRV_TESTMOD_PATH,
         {{"TRV_TESTMOD_INIT_ARGS", "configdir='sql:/tmp'"}},
         std::string("couldn't initialize module: ") + TRV_TESTMOD_PATH + ": 0x00000007 (CKR_ARGUMENTS_BAD)\n" +
             "hint: the module may need a configuration string at C_Initialize; give it in "
             "PKCS11_DAEMON_MODULE_ARGS (or --module-args=STRING, which ps shows), e.g. for NSS's softoken "
             "configdir='sql:DIR' certPrefix='' keyPrefix='' secmod='secmod.db' flags=\n"},
        {TRV_TESTMOD_PATH,
         {{"TRV_TESTMOD_INIT_ARGS", "configdir='sql:/tmp'"}, {"PKCS11_DAEMON_MODULE_ARGS", "password=wrong-one"}},
         std::string("couldn't initialize module: ") + TRV_TESTMOD_PATH + ": 0x00000007 (CKR_ARGUMENTS_BAD)\n" +
             "hint: the module refused the string of PKCS11_DAEMON_MODULE_ARGS (--module-args); check it against "
             "the module's documentation, or leave the setting empty if the module takes none\n"},
        {TRV_TESTMOD_PATH,
         {{"TRV_TESTMOD_RV", "C_Initialize=0x80000123"}},
         std::string("couldn't initialize module: ") + TRV_TESTMOD_PATH +
             ": 0x80000123 (a vendor-defined value)\n" +
             "hint: check the module's own configuration (files, environment variables) and that uid " +
             std::to_string(geteuid()) + ", who runs the daemon, may use it\n"},
    };
    for (const Case &c : cases) {
        spawn({c.module}, c.env);
        EXPECT_EQ(daemon().wait_exit(), std::optional<int>(1)) << c.expected;
        EXPECT_EQ(daemon().stderr_text(), c.expected);
        // A module that fails to load or initialise must stop the daemon before it announces an
        // address, or a client could connect to a daemon with nothing to serve.
        EXPECT_EQ(daemon().stdout_text().find("Listening on"), std::string::npos);
    }
}

class DaemonModule : public DaemonTest {};

TEST_F(DaemonModule, SharedModeInitialisesOnceWithOsLockingAndFinalisesAtStop)
{
    // Shared isolation gives one module instance in all, which is what makes the exact counts of
    // C_Initialize and C_Finalize below possible.
    ASSERT_TRUE(start_daemon({{"PKCS11_DAEMON_ISOLATION", "shared"}}));
    // Flag 0x2 is CKF_OS_LOCKING_OK. With the four mutex callbacks null it tells the module to
    // lock with the system's own primitives.
    EXPECT_EQ(record_of("C_Initialize"),
              std::vector<std::string>{
                  "C_Initialize args={flags=0x2;create=null;destroy=null;lock=null;unlock=null;reserved=null}"});
    Connection c = connect();
    EXPECT_TRUE(c.call(trv_wire::handshake_request()));
    // The client gets an answer to its C_Finalize, yet the record must stay empty: the instance is
    // shared, and finalising it for one client would end it for the others.
    EXPECT_TRUE(c.call(Request(TRV_RPC_CALL_C_Finalize)));
    EXPECT_TRUE(record_of("C_Finalize").empty()) << "a client's C_Finalize reached the module";
    // Stopping comes before the last two checks, because the module's only C_Finalize is made on
    // the way out.
    EXPECT_EQ(daemon().stop(SIGTERM), std::optional<int>(0));
    EXPECT_EQ(record_of("C_Initialize").size(), 1u);
    EXPECT_EQ(record_of("C_Finalize"), std::vector<std::string>{"C_Finalize reserved=null"});
}

/* The module's string reaches every C_Initialize, the spare's and every
 * worker's, in pReserved, however it is given; a module that cannot lock
 * gets it again without locking.  It may hold a password: no worker's
 * command line and no log line shows it. */
TEST_F(DaemonModule, ModuleArgsReachEveryInitialisationAndNeverShow)
{
    // The daemon inherits this variable from the test's environment, so reading it here tells
    // which mode the daemon will run in and how many instances to expect.
    const char *isolation = getenv("PKCS11_DAEMON_ISOLATION");
    const bool shared = isolation && std::string(isolation) == "shared";
    const std::string secret = "s3cret-Pa55";
    const std::string init = "configdir='sql:/tmp/x' certPrefix='' keyPrefix='' secmod='secmod.db' password=" + secret;
    const std::string file = path("settings");
    {
        std::ofstream f(file);
        // The value is wrapped in double quotes because it contains spaces and single quotes of
        // its own.
        f << "PKCS11_DAEMON_MODULE_ARGS=\"" << init << "\"\n";
    }
    const std::string locking = "C_Initialize args={flags=0x2;create=null;destroy=null;lock=null;unlock=null;reserved=" +
                                pin_field(init) + "}";
    // Differs from the locking form in the flags alone, 0x0 for 0x2. The argument structure is
    // still passed, since pReserved is a field of it; without a string the second attempt passes
    // null instead, as ModuleThatCannotLockIsNeverCalledTwiceAtOnce shows.
    const std::string unlocked = "C_Initialize args={flags=0x0;create=null;destroy=null;lock=null;unlock=null;reserved=" +
                                 pin_field(init) + "}";
    struct Case {
        const char *what;
        std::vector<std::string> options;
        std::map<std::string, std::string> env;
        std::string expected; /* each C_Initialize line that initialised */
    } cases[] = {
        {"variable", {}, {{"PKCS11_DAEMON_MODULE_ARGS", init}}, locking},
        {"option over a wrong variable", {"--module-args=" + init}, {{"PKCS11_DAEMON_MODULE_ARGS", "wrong"}}, locking},
        {"settings file, a module that cannot lock",
         {},
         {{"PKCS11_DAEMON_SETTINGS_FILE", file}, {"TRV_TESTMOD_CANT_LOCK", "1"}},
         unlocked},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // wait_record counts lines, so what an earlier case wrote would satisfy the count before
        // this daemon had done anything.
        std::remove(record_path().c_str());
        std::map<std::string, std::string> env = c.env;
        env["TRV_TESTMOD_RECORD"] = record_path();
        // The test module accepts this string alone and refuses others with CKR_ARGUMENTS_BAD.
        // That is how the second case proves that the option wins over the variable holding
        // "wrong".
        env["TRV_TESTMOD_INIT_ARGS"] = init;
        // The most talkative log level, so that the search for the secret below covers as many
        // lines as the daemon can write.
        env["PKCS11_DAEMON_LOG"] = "debug";
        std::vector<std::string> args = c.options;
        // Options go before the module path, which has to be the last argument.
        args.push_back(TRV_TESTMOD_PATH);
        spawn(args, env);
        auto where = daemon().wait_listening();
        ASSERT_TRUE(where) << daemon().log_tail();
        // The daemon was started with spawn so that options could be passed, so the address the
        // fixture's connect() relies on is stored by hand.
        address_ = *where;
        // Two different application identifiers, so that without shared isolation two separate
        // workers have to initialise the module.
        Connection a = connect(1), b = connect(2);
        EXPECT_TRUE(served(a) && served(b)) << daemon().log_tail();
        /* The suite runs in either isolation (PKCS11_DAEMON_ISOLATION).
         * Shared: one instance; else the two applications' and a spare's. */
        EXPECT_TRUE(wait_record(c.expected, shared ? 1 : 3)) << read_text(record_path());
        // Looks at every attempt, not just those that succeeded: for the module that cannot lock
        // this includes the first, refused call, which must have carried the string as well.
        for (const std::string &line : record_of("C_Initialize"))
            EXPECT_NE(line.find(";reserved=" + pin_field(init) + "}"), std::string::npos) << line;
        std::vector<pid_t> workers = child_processes(daemon().pid());
        // A lower bound, because a spare may be running beside the two applications' workers. With
        // shared isolation no child process is required, and the loop below may have nothing to
        // look at.
        EXPECT_GE(workers.size(), shared ? 0u : 2u);
        for (pid_t worker : workers)
            EXPECT_EQ(command_line(worker).find(secret), std::string::npos) << command_line(worker);
        // The output is searched after the stop, so that lines written during shutdown are covered
        // too.
        EXPECT_EQ(daemon().stop(SIGTERM), std::optional<int>(0));
        EXPECT_EQ(daemon().stdout_text().find(secret), std::string::npos) << daemon().stdout_text();
        EXPECT_EQ(daemon().stderr_text().find(secret), std::string::npos) << daemon().stderr_text();
    }
}

/* Sends `rounds` C_GetInfo requests on each of `connections` connections
 * at once; true when every one was answered. */
bool concurrent_get_info(const std::string &address, int connections, int rounds)
{
    // Incremented from several threads at once, hence atomic. Each round adds 1 or 0, the bool
    // that serves_get_info returns.
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; ++i)
        threads.emplace_back([&, i] {
            Connection c;
            // A connection that cannot be opened adds nothing, so the total falls short and the
            // function returns false; no separate error path is needed.
            if (!c.open(address, 100)) /* one application, several connections */
                return;
            for (int n = 0; n < rounds; ++n)
                answered += serves_get_info(c);
        });
    // All threads are joined before the count is read, and before the locals they hold by
    // reference go away.
    for (std::thread &t : threads)
        t.join();
    return answered == connections * rounds;
}

TEST_F(DaemonModule, ModuleThatCannotLockIsNeverCalledTwiceAtOnce)
{
    // The module refuses to lock, reports calls that overlap and takes 5 ms over each call, which
    // leaves a wide window for a second call to run into the first.
    ASSERT_TRUE(start_daemon({{"TRV_TESTMOD_CANT_LOCK", "1"},
                              {"TRV_TESTMOD_RECORD_RV", "1"},
                              {"TRV_TESTMOD_DETECT_OVERLAP", "1"},
                              {"TRV_TESTMOD_DELAY_MS", "5"}}));
    // The daemon first offers system locking and is refused with 0xa (CKR_CANT_LOCK), then
    // initialises again with null arguments, which promises the module that it will not be called
    // from several threads at once. The exact list also shows that there is no third attempt.
    EXPECT_EQ(record_of("C_Initialize"),
              (std::vector<std::string>{
                  "C_Initialize args={flags=0x2;create=null;destroy=null;lock=null;unlock=null;reserved=null}",
                  "C_Initialize rv=0xa", "C_Initialize args=null", "C_Initialize rv=0x0"}));
    EXPECT_TRUE(concurrent_get_info(address(), 4, 5));
    EXPECT_TRUE(record_of("OVERLAP").empty()) << read_text(record_path());
    // 4 connections with 5 rounds each make 20 calls, and so 40 lines. A smaller number would mean
    // that some answers did not come from the module, and the overlap check above would prove
    // less.
    EXPECT_EQ(record_of("C_GetInfo").size(), 2u * 4 * 5); /* a call line and a return line each */
}

TEST_F(DaemonModule, ModuleThatCanLockIsCalledConcurrently)
{
    /* The other side of the test above: it shows that the overlap detector
     * sees overlapping calls when the daemon makes them. */
    ASSERT_TRUE(start_daemon({{"TRV_TESTMOD_DETECT_OVERLAP", "1"}, {"TRV_TESTMOD_DELAY_MS", "200"}}));
    /* Two connections of one application reach one module instance. */
    Connection a = connect(1), b = connect(1);
    // Both requests are sent before either answer is read. With a delay of 200 ms the second
    // arrives while the first is still inside the module; waiting for each answer in turn would
    // keep the calls apart.
    ASSERT_TRUE(a.send(Request(TRV_RPC_CALL_C_GetInfo)));
    ASSERT_TRUE(b.send(Request(TRV_RPC_CALL_C_GetInfo)));
    EXPECT_TRUE(a.recv_response());
    EXPECT_TRUE(b.recv_response());
    EXPECT_FALSE(record_of("OVERLAP").empty());
}

TEST_F(DaemonModule, BlockingSlotWaitOfSerialisedModuleLetsOtherCallsThrough)
{
    // The module's slot event is this file, which does not exist yet, so the wait below cannot end
    // before the test creates it.
    const std::string event = path("event");
    ASSERT_TRUE(start_daemon({{"TRV_TESTMOD_CANT_LOCK", "1"},
                              {"TRV_TESTMOD_DETECT_OVERLAP", "1"},
                              {"TRV_TESTMOD_EVENT_FILE", event},
                              {"TRV_TESTMOD_SLOTS", "7"}}));
    Connection waiter = connect(1);
    // Flags 0 leave CKF_DONT_BLOCK out, so this asks for a wait that blocks until an event comes.
    ASSERT_TRUE(waiter.send(Request(TRV_RPC_CALL_C_WaitForSlotEvent).u(0)));
    // Makes sure the wait has reached the module before the second client connects; otherwise the
    // other call could simply be served first and prove nothing.
    ASSERT_TRUE(wait_record("C_WaitForSlotEvent", 1));
    Connection other = connect(2);
    // If the wait held the module's lock from start to end, this call would get no answer, since
    // the event comes only after it.
    EXPECT_TRUE(serves_get_info(other));
    // Creates the file, which ends the wait. The temporary stream is closed at the end of the
    // statement, so the byte is written by then.
    std::ofstream(event).put('x');
    auto r = waiter.recv_response();
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->is_error()) << std::hex << r->error_code();
    // 7 is the one slot the module was given, so the event is reported for it.
    EXPECT_EQ(r->u(), 7u);
    // Letting other calls through must not be bought by calling the module from two threads at
    // once.
    EXPECT_TRUE(record_of("OVERLAP").empty()) << read_text(record_path());
}

class DaemonListener : public DaemonTest {};

/* Loopback on a port the system chooses: 127.0.0.1 by default, ::1 in
 * brackets when asked for. */
TEST_F(DaemonListener, LoopbackListensOnAPortTheSystemChose)
{
    struct Case {
        const char *socket; /* PKCS11_DAEMON_SOCKET; null for the default */
        // A regular expression for the whole address, whose one group is the port.
        const char *logged;
    } cases[] = {
        {nullptr, R"(127\.0\.0\.1:(\d+))"},
        {"tcp://[::1]:0", R"(\[::1\]:(\d+))"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.socket ? k.socket : "the default address");
        Env env;
        if (k.socket)
            env["PKCS11_DAEMON_SOCKET"] = k.socket;
        ASSERT_TRUE(start_daemon(env));
        std::smatch m;
        ASSERT_TRUE(std::regex_match(address(), m, std::regex(k.logged))) << address();
        // The address announced must hold the port actually bound. A 0 would be the request for
        // any port echoed back, of no use to a client.
        EXPECT_NE(std::stoi(m[1]), 0);
        Connection c = connect();
        EXPECT_TRUE(serves_get_info(c));
        EXPECT_EQ(daemon().stop(SIGTERM), std::optional<int>(0));
    }
}

TEST_F(DaemonListener, PortIsReadAsStrtolReadsIt)
{
    // Hexadecimal, decimal with trailing letters, and octal, as strtol with base 0 takes them.
    // Port 4660 is written 0x1234, 4660abc and 011064, and each must end as 4660.
    const std::function<std::string(int)> forms[] = {
        [](int port) {
            char text[64];
            snprintf(text, sizeof text, "tcp://127.0.0.1:0x%x", port);
            return std::string(text);
        },
        [](int port) { return "tcp://127.0.0.1:" + std::to_string(port) + "abc"; },
        [](int port) {
            char text[64];
            snprintf(text, sizeof text, "tcp://127.0.0.1:0%o", port);
            return std::string(text);
        },
    };
    for (const auto &form : forms) {
        // A new free port for each form, so that one form does not depend on how quickly the
        // system releases the port of the one before.
        int port = free_tcp_port();
        ASSERT_TRUE(start_daemon({{"PKCS11_DAEMON_SOCKET", form(port)}})) << form(port);
        // The address is announced in plain decimal, whatever form the setting used.
        EXPECT_EQ(address(), "127.0.0.1:" + std::to_string(port)) << form(port);
        Connection c = connect();
        EXPECT_TRUE(serves_get_info(c)) << form(port);
        EXPECT_EQ(daemon().stop(SIGTERM), std::optional<int>(0));
    }
}

/* An address the daemon cannot take ends it at start-up with one warning
 * that shows the whole value: never a port cut to 16 bits, never the root
 * directory for an empty value, never a host name looked up for tcp://. */
TEST_F(DaemonListener, MalformedAddressesAreRefusedWithTheWholeValue)
{
    // The ports are out of range in different ways. Cut to 16 bits, 70000 would become 4464,
    // 0x10000 would become 0 (any port) and -1 would become 65535, so each would quietly listen
    // elsewhere. The text with twenty digits does not even fit a 64-bit long. An IPv6 address
    // needs its brackets, because in ::1:2345 nothing separates the host from the port.
    const std::pair<std::string, std::string> cases[] = {
        {"tcp://127.0.0.1:70000", "bad port in pkcs11 socket address : tcp://127.0.0.1:70000: "},
        {"tcp://127.0.0.1:99999", "bad port in pkcs11 socket address : tcp://127.0.0.1:99999: "},
        {"tcp://127.0.0.1:0x10000", "bad port in pkcs11 socket address : tcp://127.0.0.1:0x10000: "},
        {"tcp://127.0.0.1:-1", "bad port in pkcs11 socket address : tcp://127.0.0.1:-1: "},
        {"tcp://127.0.0.1:99999999999999999999", "bad port in pkcs11 socket address : "},
        {"tcp://127.0.0.1:abc", "bad port in pkcs11 socket address : tcp://127.0.0.1:abc: "},
        {"", "empty pkcs11 socket address: "},
        {"tcp://localhost:1234", "bad inet address : tcp://localhost:1234: "},
        {"tcp://::1:2345", "invalid syntax for pkcs11 socket : tcp://::1:2345: "},
        {"tcp://[127.0.0.1]:2345", "bad inet address : tcp://[127.0.0.1]:2345: not an IPv6 address"},
        {"tcp://[::1", "invalid syntax for pkcs11 socket : tcp://[::1: "},
        {"tcp://[::1]2345", "invalid syntax for pkcs11 socket : tcp://[::1]2345: "},
    };
    for (const auto &[value, warning] : cases) {
        spawn({TRV_TESTMOD_PATH}, {{"PKCS11_DAEMON_SOCKET", value}});
        // Status 1, as for other failures to start listening; status 2 is kept for wrong arguments
        // and unreadable settings.
        EXPECT_EQ(daemon().wait_exit(), std::optional<int>(1)) << value;
        const std::string out = daemon().stdout_text();
        EXPECT_NE(out.find("WARNING: " + warning), std::string::npos) << value << "\n" << out;
        EXPECT_EQ(out.find("Listening on"), std::string::npos) << value << "\n" << out;
    }
    // Where an empty directory name joined with the socket's file name would lead.
    EXPECT_FALSE(exists("/socket.pkcs11"));
}

/* Plain TCP that other hosts can reach works, with a warning at start-up;
 * loopback addresses get none. */
TEST_F(DaemonListener, PlainTcpBeyondLoopbackWarnsAtStartUp)
{
    const std::string warning = "WARNING: plain tcp:// on ";
    const std::pair<std::string, bool> cases[] = {
        {"tcp://0.0.0.0:0", true},
        {"tcp://[::]:0", true},
        {"tcp://127.0.0.2:0", false},
        {"tcp://[::1]:0", false},
    };
    for (const auto &[value, warned] : cases) {
        ASSERT_TRUE(start_daemon({{"PKCS11_DAEMON_SOCKET", value}})) << value;
        Connection c = connect();
        EXPECT_TRUE(serves_get_info(c)) << value;
        EXPECT_EQ(daemon().stop(SIGTERM), std::optional<int>(0));
        // Read after the daemon has ended, so that a missing warning is really missing and not
        // just late.
        const std::string out = daemon().stdout_text();
        EXPECT_EQ(out.find(warning) != std::string::npos, warned) << value << "\n" << out;
        if (warned) {
            // The warning has to name the alternative as well as the problem.
            EXPECT_NE(out.find("tls://"), std::string::npos) << out;
        }
    }
}

/* A descriptor of another process, copied into this one; -1 when the
 * system does not allow it. */
int copy_descriptor(pid_t pid, int fd)
{
    // Called through syscall(), which works whether or not the C library has a wrapper for it. An
    // old kernel or a lack of permission makes it fail, and the caller sees -1.
    int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (pidfd < 0)
        return -1;
    // The copy refers to the same open socket as the daemon's descriptor, so options read through
    // it are the daemon's own, and closing it leaves the daemon's descriptor open.
    int copy = (int)syscall(SYS_pidfd_getfd, pidfd, fd, 0);
    close(pidfd);
    return copy;
}

/* The daemon's end of the TCP connection whose peer is `local`, copied
 * from whichever of its processes holds it; -1 when none can be read. */
int daemon_end_of(pid_t daemon, const sockaddr_in &local)
{
    // The connection may be held by a worker or by the daemon itself, so both are searched.
    std::vector<pid_t> processes = child_processes(daemon);
    processes.push_back(daemon);
    for (pid_t pid : processes) {
        for (int held : descriptors_of(pid)) {
            int fd = copy_descriptor(pid, held);
            if (fd < 0)
                continue;
            sockaddr_in peer{};
            // Set anew for each call, since getpeername overwrites it with the length it stored.
            socklen_t len = sizeof(peer);
            // getpeername fails on files, pipes and listening sockets, which drops them here.
            // Among the rest, the client's port identifies the connection; both ports are compared
            // in network byte order.
            if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
                peer.sin_port == local.sin_port)
                return fd;
            close(fd);
        }
    }
    return -1;
}

/* A client host that vanishes sends nothing: the daemon's end of every TCP
 * connection probes its peer and bounds unacknowledged data. */
TEST_F(DaemonListener, TcpConnectionsProbeTheirPeer)
{
    ASSERT_TRUE(start_daemon());
    Connection c = connect();
    // A complete exchange first, so that the connection has been accepted and is held by the
    // process that serves it before the search begins.
    ASSERT_TRUE(serves_get_info(c));
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    ASSERT_EQ(getsockname(c.fd(), reinterpret_cast<sockaddr *>(&local), &len), 0);
    int fd = daemon_end_of(daemon().pid(), local);
    if (fd < 0)
        GTEST_SKIP() << "this system does not let a test read the daemon's descriptors (pidfd_getfd)";
    int keepalive = 0;
    unsigned user_timeout = 0;
    // getsockopt reads the length as well as writing it, so it is set to the size of each option's
    // variable before each call.
    len = sizeof(keepalive);
    EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &len), 0);
    len = sizeof(user_timeout);
    EXPECT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, &len), 0);
    close(fd);
    EXPECT_EQ(keepalive, 1);
    // TCP_USER_TIMEOUT is in milliseconds and 0 means the system's default, so 0 would show that
    // the daemon set no bound. The upper limit is one minute.
    EXPECT_GT(user_timeout, 0u);
    EXPECT_LE(user_timeout, 60000u);
}

TEST_F(DaemonListener, UpperCaseSchemeNamesADirectory)
{
    std::filesystem::create_directories(path("TCP:/127.0.0.1"));
    ASSERT_TRUE(start_daemon({{"PKCS11_DAEMON_SOCKET", "TCP://127.0.0.1"}}));
    EXPECT_EQ(address(), "TCP://127.0.0.1/socket.pkcs11");
    // The test runs in another directory than the daemon, so it reaches the socket by its full
    // path and not by the address announced.
    const std::string socket_file = path("TCP:/127.0.0.1/socket.pkcs11");
    EXPECT_TRUE(is_socket(socket_file));
    Connection c;
    ASSERT_TRUE(c.open(socket_file, 1)) << c.error();
    EXPECT_TRUE(serves_get_info(c));
}

/* A socket file that nobody listens on, as a daemon that was killed
 * leaves it. */
void leave_stale_socket(const std::string &file)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", file.c_str());
    // bind creates the file, and close does not remove it. With no listener behind it, a
    // connection attempt is refused, which tells it apart from a live daemon's socket. A failed
    // ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)), 0) << strerror(errno);
    close(fd);
}

TEST_F(DaemonListener, StaleSocketFileIsReplacedAndRemovedAtStop)
{
    const std::string dir = path("run");
    const std::string socket_file = dir + "/socket.pkcs11";
    std::filesystem::create_directories(dir);
    leave_stale_socket(socket_file);
    ASSERT_TRUE(start_daemon({{"PKCS11_DAEMON_SOCKET", dir}}));
    EXPECT_EQ(address(), socket_file);
    EXPECT_TRUE(is_socket(socket_file));
    Connection c;
    ASSERT_TRUE(c.open(dir, 1)) << c.error();
    EXPECT_TRUE(serves_get_info(c));
    EXPECT_EQ(daemon().stop(SIGTERM), std::optional<int>(0));
    // The file is removed although this daemon found one there at its start: once replaced, it is
    // the daemon's own.
    EXPECT_FALSE(exists(socket_file));
}

// The structure stays zero when the file cannot be read, so its mode is 0 and the comparisons in
// the tests fail. `struct` has to be written out, because the function stat hides the type of the
// same name.
struct stat stat_of(const std::string &file)
{
    struct stat st = {};
    stat(file.c_str(), &st);
    return st;
}

TEST_F(DaemonListener, SocketFileIsOwnerOnlyWhateverTheUmaskAndWidenedOnlyOnPurpose)
{
    const std::string dir = path("run");
    std::filesystem::create_directories(dir);
    // The daemon inherits this umask, which takes no permission away, so the 0600 found later must
    // be the daemon's own doing. The umask belongs to the whole test process, so it is put back
    // before the ASSERT that may leave the test.
    mode_t old = umask(0);
    bool started = start_daemon({{"PKCS11_DAEMON_SOCKET", dir}});
    umask(old);
    ASSERT_TRUE(started);
    // The mask 07777 drops the file type and keeps the permission bits along with set-uid, set-gid
    // and sticky, which must be clear too.
    EXPECT_EQ(stat_of(dir + "/socket.pkcs11").st_mode & 07777, 0600u);
    EXPECT_EQ(daemon().stop(SIGTERM), std::optional<int>(0));

    // A process without privileges may give a file only to a group it belongs to, so this half
    // needs a daemon that may assign group 65534.
    ASSERT_TRUE(start_daemon(
        {{"PKCS11_DAEMON_SOCKET", dir}, {"PKCS11_DAEMON_SOCKET_MODE", "0660"}, {"PKCS11_DAEMON_SOCKET_GROUP", "65534"}}));
    struct stat st = stat_of(dir + "/socket.pkcs11");
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, 65534u);
}

TEST_F(DaemonListener, AllowListAdmitsOnlyThePeersItNames)
{
    const std::string dir = path("run");
    std::filesystem::create_directories(dir);
    const std::string me = std::to_string(geteuid());
    struct Case {
        std::string allow;
        bool admitted;
    };
    // One matching entry is enough, as the second case shows with a wrong uid beside the right
    // gid. Entries may be separated by commas or spaces. The case with user:root expects admission
    // only when the test itself runs as root.
    const Case cases[] = {
        {"uid:" + me, true},
        {"uid:12345, gid:" + std::to_string(getegid()), true},
        {"user:root group:nogroup", geteuid() == 0},
        {"uid:12345", false},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(start_daemon({{"PKCS11_DAEMON_SOCKET", dir}, {"PKCS11_DAEMON_ALLOW", c.allow}})) << c.allow;
        /* A refused peer is closed at once: even its identifier may not go
         * through. */
        Connection conn;
        bool opened = conn.open(dir, 1);
        // Failing to open is accepted for a peer that is to be refused; an admitted one must get
        // through.
        EXPECT_TRUE(opened || !c.admitted) << conn.error();
        // The answer is the real test of admission, since a refused peer may still have managed to
        // connect. The wait is limited to 2 seconds.
        auto r = opened ? conn.call(Request(TRV_RPC_CALL_C_GetInfo), 2000) : std::nullopt;
        EXPECT_EQ(r.has_value(), c.admitted) << c.allow;
        if (!c.admitted) {
            // The peer is this test process, so the warning must carry its own uid and pid.
            const std::string warning = "WARNING: refused connection from uid " + me + " pid " +
                                        std::to_string(getpid()) + ": not in PKCS11_DAEMON_ALLOW";
            EXPECT_TRUE(daemon().wait_stdout(warning)) << daemon().stdout_text();
        }
        EXPECT_EQ(daemon().stop(SIGTERM), std::optional<int>(0)) << c.allow;
    }
    /* Lists that cannot be checked are settings that cannot be read: the
     * daemon stops at start with status 2, as for every other one. */
    const std::pair<std::string, std::string> wrong[] = {
        {"uid:abc", "PKCS11_DAEMON_ALLOW: not uid:N, user:NAME, gid:N or group:NAME: uid:abc"},
        {"user:no-such-user-here", "PKCS11_DAEMON_ALLOW: no such user: no-such-user-here"},
    };
    for (const auto &w : wrong) {
        spawn({TRV_TESTMOD_PATH}, {{"PKCS11_DAEMON_SOCKET", dir}, {"PKCS11_DAEMON_ALLOW", w.first}});
        EXPECT_EQ(daemon().wait_exit(), std::optional<int>(2));
        // The whole of stderr: program name, reason, then the usage text.
        EXPECT_EQ(daemon().stderr_text(), "trv-rpc-daemon-standalone: " + w.second + "\n" + kUsage);
    }
    /* The list names local users, whom no TCP peer is; given as an option
     * or in the environment. */
    for (const char *address : {"tcp://127.0.0.1:0", "tls://127.0.0.1:0"}) {
        spawn({TRV_TESTMOD_PATH}, {{"PKCS11_DAEMON_SOCKET", address}, {"PKCS11_DAEMON_ALLOW", "uid:0"}});
        // Status 2 marks this as a contradiction between settings and not as a failure to listen.
        EXPECT_EQ(daemon().wait_exit(), std::optional<int>(2)) << address;
        EXPECT_NE(daemon().stderr_text().find("needs a Unix-domain socket"), std::string::npos)
            << address << ": " << daemon().stderr_text();
    }
    // The same rule with the list given as an option, here in the form where the value is an
    // argument of its own.
    spawn({"--allow", "uid:0", TRV_TESTMOD_PATH}, {{"PKCS11_DAEMON_SOCKET", "tcp://127.0.0.1:0"}});
    EXPECT_EQ(daemon().wait_exit(), std::optional<int>(2));
    EXPECT_NE(daemon().stderr_text().find("needs a Unix-domain socket"), std::string::npos) << daemon().stderr_text();
}

TEST_F(DaemonListener, LiveSocketIsNeverTakenOverAndOtherFilesNeverReplaced)
{
    const std::string dir = path("run");
    const std::string socket_file = dir + "/socket.pkcs11";
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(start_daemon({{"PKCS11_DAEMON_SOCKET", dir}}));
    // The second daemon gets its own directory, so that its output files do not mix with those of
    // the first; the two share only the socket directory.
    TempDir elsewhere;
    DaemonProcess second(elsewhere.path());
    ASSERT_TRUE(second.start({TRV_TESTMOD_PATH}, {{"PKCS11_DAEMON_SOCKET", dir}}));
    EXPECT_EQ(second.wait_exit(), std::optional<int>(1));
    EXPECT_NE(second.stdout_text().find("WARNING: another daemon is listening on " + socket_file + ": not starting"),
              std::string::npos)
        << second.stdout_text();
    // Connecting again after the second daemon has gone shows that it neither replaced nor removed
    // the socket file on its way out.
    Connection c;
    ASSERT_TRUE(c.open(dir, 1)) << c.error();
    EXPECT_TRUE(serves_get_info(c)) << "the first daemon lost its socket";
    // The stop removes the socket file, which frees its path for the ordinary file written next.
    EXPECT_EQ(daemon().stop(SIGTERM), std::optional<int>(0));

    std::ofstream(socket_file) << "not a socket";
    spawn({TRV_TESTMOD_PATH}, {{"PKCS11_DAEMON_SOCKET", dir}});
    EXPECT_EQ(daemon().wait_exit(), std::optional<int>(1));
    EXPECT_NE(daemon().stdout_text().find(socket_file + " exists and is not a socket: not replacing it"),
              std::string::npos)
        << daemon().stdout_text();
    // Refusing to start is not enough: the file must also keep its contents.
    EXPECT_EQ(read_text(socket_file), "not a socket");
}

TEST_F(DaemonListener, PathTooLongForASocketAddressIsRefused)
{
    // 150 characters are allowed in one directory name, so the directory can be made, but they
    // exceed the 108 bytes Linux has for a socket path. The bind must fail instead of using a
    // shortened path.
    const std::string dir = path(std::string(150, 'd'));
    std::filesystem::create_directories(dir);
    spawn({TRV_TESTMOD_PATH}, {{"PKCS11_DAEMON_SOCKET", dir}});
    EXPECT_EQ(daemon().wait_exit(), std::optional<int>(1));
    // The warning has to show the full path, not one cut to the size of the socket address.
    const std::string warning = "WARNING: couldn't bind to pkcs11 socket: " + dir + "/socket.pkcs11: ";
    EXPECT_NE(daemon().stdout_text().find(warning), std::string::npos) << daemon().stdout_text();
    EXPECT_FALSE(exists(dir + "/socket.pkcs11"));
}

class DaemonStop : public DaemonTest {};

TEST_F(DaemonStop, TermAndIntEndCleanly)
{
    for (int sig : {SIGTERM, SIGINT}) {
        // A directory for each signal, so that a socket file left by the first run could not
        // affect the second.
        const std::string dir = path("run" + std::to_string(sig));
        std::filesystem::create_directories(dir);
        /* One spare, whose module's end is counted. */
        ASSERT_TRUE(start_daemon({{"PKCS11_DAEMON_SOCKET", dir}, {"PKCS11_DAEMON_SPARE_WORKERS", "1"}}));
        EXPECT_EQ(daemon().stop(sig), std::optional<int>(0)) << strsignal(sig);
        EXPECT_FALSE(exists(dir + "/socket.pkcs11")) << strsignal(sig);
        // Both runs add to the same record: one C_Finalize after SIGTERM, and a second after
        // SIGINT.
        EXPECT_EQ(record_of("C_Finalize").size(), sig == SIGTERM ? 1u : 2u) << strsignal(sig);
    }
}

TEST_F(DaemonStop, OpenConnectionsAreClosedAndTheDaemonEnds)
{
    ASSERT_TRUE(start_daemon({{"PKCS11_DAEMON_ISOLATION", "shared"}}));
    Connection idle = connect(1);
    Connection served = connect(2);
    ASSERT_TRUE(serves_get_info(served));
    Connection mid_frame = connect(3);
    // Two bytes that begin a frame and are not followed by the rest, so the stop finds the daemon
    // in the middle of reading a request.
    ASSERT_TRUE(mid_frame.send_raw(trv_wire::from_hex("0000")));
    Connection no_appid;
    // connect() in place of open(): the connection is there, but no application identifier has
    // been sent on it.
    ASSERT_TRUE(no_appid.connect(address()));
    // Waits until the log shows the last of the four connections, so that the stop meets all of
    // them and none is still waiting to be accepted.
    ASSERT_TRUE(daemon().wait_stdout("New session 0-3"));
    EXPECT_EQ(daemon().stop(SIGTERM), std::optional<int>(0));
    for (Connection *c : {&idle, &served, &mid_frame, &no_appid})
        EXPECT_TRUE(c->wait_closed(1000)) << c->error();
    EXPECT_EQ(record_of("C_Finalize").size(), 1u);
}

TEST_F(DaemonStop, ConnectionInsideTheModuleIsJoinedWhenItsCallReturns)
{
    /* A serialised module's wait is a loop of short calls that notices the
     * connection going; another module's wait ends when the module says so. */
    const std::map<std::string, std::string> variants[] = {
        {{"TRV_TESTMOD_EVENT_TIMEOUT_MS", "300"}},
        {{"TRV_TESTMOD_EVENT_TIMEOUT_MS", "300"}, {"TRV_TESTMOD_CANT_LOCK", "1"}},
    };
    // Taken by value, because the path of the event file is added to the variant below.
    for (auto env : variants) {
        // No one creates this file, so the wait is not ended by an event.
        env["TRV_TESTMOD_EVENT_FILE"] = path("never");
        ASSERT_TRUE(start_daemon(env));
        // The record carries over from one variant to the next, so the test waits for one line
        // more than there were, not for the first.
        size_t waits = record_of("C_WaitForSlotEvent").size();
        Connection waiter = connect(1);
        ASSERT_TRUE(waiter.send(Request(TRV_RPC_CALL_C_WaitForSlotEvent).u(0)));
        // The stop must find the connection inside the module, so the signal is sent only once the
        // wait has been recorded.
        ASSERT_TRUE(wait_record("C_WaitForSlotEvent", waits + 1));
        EXPECT_EQ(daemon().stop(SIGTERM), std::optional<int>(0)) << daemon().stdout_text();
        Bytes received;
        EXPECT_TRUE(waiter.wait_closed(1000, &received));
        // The connection ends without any response bytes: the client sees a close and not part of
        // an answer.
        EXPECT_TRUE(received.empty()) << trv_wire::to_hex(received);
    }
}

TEST_F(DaemonStop, FailingModuleFinalizeIsReportedAndStillEndsCleanly)
{
    ASSERT_TRUE(start_daemon({{"TRV_TESTMOD_RV", "C_Finalize=0x5"}}));
    // The failure is reported on stderr but does not change the exit status, which still says the
    // stop was clean.
    EXPECT_EQ(daemon().stop(SIGTERM), std::optional<int>(0));
    /* Said by each spare that had initialised its module by the stop, the
     * first one at least. */
    std::vector<std::string> lines = split_lines(daemon().stderr_text());
    EXPECT_GE(lines.size(), 1u);
    // Each line has to be this message, so anything else written to stderr fails the test, however
    // many spares reported.
    for (const std::string &line : lines)
        EXPECT_EQ(line, std::string("couldn't finalize module: ") + TRV_TESTMOD_PATH + ": 0x00000005 (CKR_GENERAL_ERROR)");
}

} // namespace
} // namespace trv_test

