/*
 * The daemon as an operator runs it: --help and --version, wrong command
 * lines, the log's levels and time stamps, a standard output that stops
 * draining, and the tokens chosen by PKCS #11 URI.
 */
#include "daemon-fixture.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <pwd.h>
#include <regex>
#include <set>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Runs the daemon as a child process, with command lines, environment variables, settings files
// and signals, and checks its exit status, its two output streams and its answers to PKCS #11
// calls. The tests start it through the fixture or through Operating::start_on_socket_dir, send
// requests over a Connection, and in many cases stop it with SIGTERM before they judge the whole
// log. The test module writes the calls it gets to a record file, which shows what reached the
// module and what the daemon answered itself. StuckOutput starts its own child instead, because it
// has to hold the reading end of the daemon's standard output.
extern char **environ;

namespace trv_test {
namespace {

using trv_wire::Bytes;
using trv_wire::Connection;
using trv_wire::Request;
using trv_wire::Response;
using Clock = std::chrono::steady_clock;

// Part of the expected usage, version and error texts, which are compared character by character,
// so it has to equal the name the daemon prints.
const std::string kName = "trv-rpc-daemon-standalone";
// Follows the error line in the standard error expected for a wrong command line or settings file.
// Those tests compare the whole stream, so a change to the daemon's usage text has to be made here
// too.
const std::string kUsage = "usage: " + kName + " [OPTIONS] MODULE\n"
                           "The address comes from PKCS11_DAEMON_SOCKET or --socket=ADDRESS; " +
                           kName + " --help lists every setting.\n";

/* Every setting an operator sets, as --help and the manual list it. */
const std::vector<std::pair<std::string, std::string>> kSettings = {
    {"--socket=ADDRESS", "PKCS11_DAEMON_SOCKET"},
    {"--tls-cert=FILE", "PKCS11_DAEMON_TLS_CERT"},
    {"--tls-key=FILE", "PKCS11_DAEMON_TLS_KEY"},
    {"--tls-ca=FILE", "PKCS11_DAEMON_TLS_CA"},
    {"--module-args=STRING", "PKCS11_DAEMON_MODULE_ARGS"},
    {"--isolation=MODE", "PKCS11_DAEMON_ISOLATION"},
    {"--max-applications=N", "PKCS11_DAEMON_MAX_APPLICATIONS"},
    {"--max-connections=N", "PKCS11_DAEMON_MAX_CONNECTIONS"},
    {"--max-applications-per-peer=N", "PKCS11_DAEMON_MAX_APPLICATIONS_PER_PEER"},
    {"--max-new-applications-per-peer=N", "PKCS11_DAEMON_MAX_NEW_APPLICATIONS_PER_PEER"},
    {"--max-pending=N", "PKCS11_DAEMON_MAX_PENDING"},
    {"--max-pending-per-peer=N", "PKCS11_DAEMON_MAX_PENDING_PER_PEER"},
    {"--max-request=BYTES", "PKCS11_DAEMON_MAX_REQUEST"},
    {"--max-worker-memory=BYTES", "PKCS11_DAEMON_MAX_WORKER_MEMORY"},
    {"--max-memory=BYTES", "PKCS11_DAEMON_MAX_MEMORY"},
    {"--write-timeout=SECONDS", "PKCS11_DAEMON_WRITE_TIMEOUT"},
    {"--idle-timeout=SECONDS", "PKCS11_DAEMON_IDLE_TIMEOUT"},
    {"--spare-workers=N", "PKCS11_DAEMON_SPARE_WORKERS"},
    {"--first-request-timeout=SECONDS", "PKCS11_DAEMON_FIRST_REQUEST_TIMEOUT"},
    {"--spin=MICROSECONDS", "PKCS11_DAEMON_SPIN"},
    {"--socket-mode=MODE", "PKCS11_DAEMON_SOCKET_MODE"},
    {"--socket-group=GROUP", "PKCS11_DAEMON_SOCKET_GROUP"},
    {"--allow=LIST", "PKCS11_DAEMON_ALLOW"},
    {"--log=LEVEL", "PKCS11_DAEMON_LOG"},
    {"--log-time=yes|no", "PKCS11_DAEMON_LOG_TIME"},
    {"--token=URIS", "PKCS11_DAEMON_TOKEN"},
    {"--health=ADDRESS", "PKCS11_DAEMON_HEALTH"},
    {"--drain-timeout=SECONDS", "PKCS11_DAEMON_DRAIN_TIMEOUT"},
    {"--settings-file=FILE", "PKCS11_DAEMON_SETTINGS_FILE"},
};

/* True once a connection to the socket file `path` is accepted: the file
 * exists from the bind on, a moment before the daemon listens. */
bool wait_accepting(const std::string &path, int timeout_ms = 5000)
{
    // Tries again until one connect succeeds or the time is up. The connection that succeeds is
    // closed at once without sending anything, so the daemon sees one short, silent connection
    // before the test's own.
    return trv_test::eventually(
        [&] {
            sockaddr_un sa{};
            sa.sun_family = AF_UNIX;
            // The copy is bounded by sun_path and ends in a null byte. A path longer than the
            // field would be cut, so the test directory's name has to stay short.
            snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
            // Each attempt takes a new socket and closes it whether or not the connect worked, so
            // repeated attempts do not use up descriptors.
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            bool ok = fd >= 0 && ::connect(fd, (sockaddr *)&sa, sizeof sa) == 0;
            if (fd >= 0)
                close(fd);
            return ok;
        },
        timeout_ms);
}

// Adds to the fixture a start that takes command line options as well as environment variables,
// and a call that needs no connection of the caller's. Tests that pass environment variables only
// use the fixture's start_daemon.
class Operating : public DaemonTest {
  protected:
    /* Starts the daemon on the test module listening in the test's
     * directory, and waits for its listening line; a log level that does
     * not show that line (`shows_listening` false) waits for a connection
     * accepted instead. */
    bool start_on_socket_dir(const std::vector<std::string> &options, std::map<std::string, std::string> env,
                             bool shows_listening = true)
    {
        // emplace leaves a record path the caller has set, while the assignment of the socket
        // below replaces whatever the caller gave. The map is a copy, so the caller's own stays as
        // it was.
        env.emplace("TRV_TESTMOD_RECORD", record_path());
        env["PKCS11_DAEMON_SOCKET"] = dir_.path();
        std::vector<std::string> args = options;
        // The module path comes after the options, so an option at the end of the list has the
        // path as its next argument. With --log-time last, the daemon only starts if that option
        // does not take the path for its value.
        args.push_back(TRV_TESTMOD_PATH);
        spawn(args, env);
        address_ = dir_.path();
        return shows_listening ? daemon().wait_listening().has_value() : wait_accepting(path("socket.pkcs11"));
    }

    // The connection lives for this one call and closes on return. A test that needs an
    // application to last, or a connection from before a signal, holds its own Connection. An
    // empty result means no response came; an error sent by the daemon is a response, so callers
    // check for both.
    std::optional<Response> call(const Request &request)
    {
        Connection c = connect();
        return c.call(request);
    }
};

// Help has to win over mistakes on either side of it: a bad --log value before it and the unknown
// -x after it still give exit status 0 and an empty standard error.
TEST_F(Operating, HelpAndVersionAnswerOnStandardOutputWithoutLoadingTheModule)
{
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"--log=loud", "--help", TRV_TESTMOD_PATH}, {"--log", "loud", "-h", "-x"}}) {
        spawn(args, {{"TRV_TESTMOD_RECORD", record_path()}});
        EXPECT_EQ(daemon().wait_exit(), std::optional<int>(0)) << args[0];
        std::string out = daemon().stdout_text();
        EXPECT_EQ(out.rfind("usage: " + kName + " [OPTIONS] MODULE\n", 0), 0u) << out;
        for (const auto &[option, env] : kSettings) {
            // The two leading blanks and the line end make this match a full entry, such as "
            // --log=LEVEL, PKCS11_DAEMON_LOG", and not a mention inside other text.
            EXPECT_NE(out.find("  " + option + ", " + env + "\n"), std::string::npos) << option;
        }
        // The loop above finds settings that --help lacks. This count finds the opposite, a
        // setting that --help describes and kSettings does not have, as long as each entry prints
        // one default line.
        EXPECT_EQ(stdout_count("      default: "), kSettings.size());
        EXPECT_EQ(out.find("--worker-fd"), std::string::npos) << "an internal option is shown";
        EXPECT_EQ(daemon().stderr_text(), "");
    }
    for (const char *version : {"--version", "-V"}) {
        spawn({version}, {{"TRV_TESTMOD_RECORD", record_path()}});
        EXPECT_EQ(daemon().wait_exit(), std::optional<int>(0)) << version;
        EXPECT_EQ(daemon().stdout_text(), kName + " " TRV_VERSION "\n") << version;
    }
    EXPECT_TRUE(record().empty()) << "the module was loaded";
}

// Exit status 2 stands for a command line or setting that cannot be used, whether the value came
// as an option or from the environment. The message names the source: --log in one case,
// PKCS11_DAEMON_LOG in the other.
TEST_F(Operating, WrongCommandLinesSayWhatIsWrongAndExitTwo)
{
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string why; /* the line before the usage */
    } cases[] = {
        {{"--bogus", TRV_TESTMOD_PATH}, {}, "unknown option: --bogus"},
        {{"-x", TRV_TESTMOD_PATH}, {}, "unknown option: -x"},
        {{"--log=loud", TRV_TESTMOD_PATH}, {}, "--log: not debug, info or warning: loud"},
        {{"--log"}, {}, "--log needs a value (--log=LEVEL)"},
        /* The next argument is the value, even where it was meant as the
         * module. */
        {{"--log", TRV_TESTMOD_PATH}, {}, "--log: not debug, info or warning: " TRV_TESTMOD_PATH},
        {{"--log", "loud", TRV_TESTMOD_PATH}, {}, "--log: not debug, info or warning: loud"},
        {{"--help=yes", TRV_TESTMOD_PATH}, {}, "option takes no value: --help=yes"},
        {{"--allow", "group:no-such-group-here", TRV_TESTMOD_PATH}, {}, "--allow: no such group: no-such-group-here"},
        {{"--log-time=maybe", TRV_TESTMOD_PATH}, {}, "--log-time: neither yes nor no: maybe"},
        {{TRV_TESTMOD_PATH}, {{"PKCS11_DAEMON_LOG", "loud"}}, "PKCS11_DAEMON_LOG: not debug, info or warning: loud"},
        {{"--token=token=demo", TRV_TESTMOD_PATH},
         {},
         "--token: not a PKCS #11 URI: token=demo: URI scheme must be 'pkcs11:'"},
        {{"--token=pkcs11:object=key", TRV_TESTMOD_PATH},
         {},
         "--token: attributes that name no module, slot or token (such as object, id or type): "
         "pkcs11:object=key"},
        {{"--token= ", TRV_TESTMOD_PATH}, {}, "--token: no PKCS #11 URI given"},
    };
    for (const Case &c : cases) {
        std::map<std::string, std::string> env = c.env;
        env["TRV_TESTMOD_RECORD"] = record_path();
        spawn(c.args, env);
        EXPECT_EQ(daemon().wait_exit(), std::optional<int>(2)) << c.why;
        // The stream is compared as a whole, so a second message would fail the test. For --bogus
        // it has to be "trv-rpc-daemon-standalone: unknown option: --bogus", a line end, and then
        // the usage text.
        EXPECT_EQ(daemon().stderr_text(), kName + ": " + c.why + "\n" + kUsage);
        EXPECT_EQ(daemon().stdout_text(), "");
    }
    EXPECT_TRUE(record().empty()) << "the module was loaded";
}

/* Each level shows what it promises; a warning shows at every level, and
 * an option overrides a wrong environment variable. */
TEST_F(Operating, LogLevelsShowTheirLines)
{
    struct Case {
        std::vector<std::string> options;
        std::map<std::string, std::string> env;
        // plain expects the "Listening on" and "New session" lines, trace the DEBUG lines. Level
        // info has the first without the second, and warning has neither.
        bool plain, trace;
    } cases[] = {
        {{}, {}, true, true},
        {{"--log=debug"}, {}, true, true},
        {{"--log=info"}, {{"PKCS11_DAEMON_LOG", "loud"}}, true, false},
        /* The value as the next argument, which the workers get too. */
        {{"--log", "info"}, {}, true, false},
        {{"--log", "warning", "--log-time"}, {}, false, false},
        {{}, {{"PKCS11_DAEMON_LOG", "info"}}, true, false},
        {{"--log=warning"}, {{"PKCS11_DAEMON_LOG", "debug"}}, false, false},
    };
    for (const Case &c : cases) {
        std::string name = c.options.empty() ? "environment" : c.options[0];
        // c.plain also tells the start how to wait: at level warning there is no listening line to
        // look for, so it tries to connect instead.
        ASSERT_TRUE(start_on_socket_dir(c.options, c.env, c.plain)) << name << "\n" << daemon().stderr_text();
        auto info = call(Request(TRV_RPC_CALL_C_GetInfo));
        ASSERT_TRUE(info && !info->is_error()) << name;
        // Two bytes that are no valid handshake make the daemon log a warning. This gives every
        // case one warning line to look for, whatever its level.
        auto bad = call(Request(TRV_RPC_CALL_C_Initialize).ay(trv_wire::Bytes{'n', 'o'}));
        ASSERT_TRUE(bad && bad->is_error()) << name;
        // The daemon is stopped before its output is read, so that lines still on their way are
        // written and a missing line really is missing.
        ASSERT_EQ(daemon().stop(SIGTERM), std::optional<int>(0)) << name;
        std::string out = daemon().stdout_text();
        EXPECT_EQ(out.find("Listening on: ") != std::string::npos, c.plain) << name << "\n" << out;
        EXPECT_EQ(out.find("New session ") != std::string::npos, c.plain) << name << "\n" << out;
        // Both lines are matched as one text, so this also requires that nothing comes between the
        // call's entry line and its result line.
        EXPECT_EQ(out.find("DEBUG: C_GetInfo: enter\nDEBUG: ret: 0\n") != std::string::npos, c.trace)
            << name << "\n"
            << out;
        EXPECT_NE(out.find("WARNING: invalid handshake received from connecting module\n"), std::string::npos)
            << name << "\n"
            << out;
    }
}

// A stamped line is a UTC time with milliseconds, one blank, and then the text at once. The option
// without a value means the same as yes.
TEST_F(Operating, LogTimeStampsEveryLineExceptOnTheJournal)
{
    const std::regex stamped(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \S.*)");
    for (const std::vector<std::string> &options :
         std::vector<std::vector<std::string>>{{"--log-time"}, {"--log-time=yes"}}) {
        ASSERT_TRUE(start_on_socket_dir(options, {}));
        ASSERT_TRUE(call(Request(TRV_RPC_CALL_C_GetInfo)));
        ASSERT_EQ(daemon().stop(SIGTERM), std::optional<int>(0));
        size_t lines = 0;
        for (const std::string &line : split_lines(daemon().stdout_text())) {
            if (line.empty())
                continue; /* the blank line after "Listening on: ...\n" */
            EXPECT_TRUE(std::regex_match(line, stamped)) << line;
            ++lines;
        }
        // Keeps the loop from passing on empty output. The listening line, the new session line
        // and the two trace lines of C_GetInfo already make four.
        EXPECT_GE(lines, 4u);
    }

    /* Standard output is the journal when JOURNAL_STREAM names its device
     * and inode: the journal stamps lines itself. */
    std::string out = path("daemon.stdout");
    // The file has to exist before the start, because its device and inode go into the daemon's
    // environment. This works only while the fixture sends standard output to this same path and
    // opens the file without replacing it; truncating keeps the inode.
    close(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    std::string journal = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    ASSERT_TRUE(start_on_socket_dir({"--log-time"}, {{"JOURNAL_STREAM", journal}}));
    ASSERT_TRUE(call(Request(TRV_RPC_CALL_C_GetInfo)));
    ASSERT_EQ(daemon().stop(SIGTERM), std::optional<int>(0));
    // The output has to begin with the text itself, so no stamp comes before it. The line end in
    // front of DEBUG in the next check shows the same for a later line.
    EXPECT_EQ(daemon().stdout_text().rfind("Listening on: ", 0), 0u) << daemon().stdout_text();
    EXPECT_NE(daemon().stdout_text().find("\nDEBUG: C_GetInfo: enter\n"), std::string::npos);
}

/* The daemon with its standard output on a pipe that nobody reads. */
class StuckOutput {
  public:
    explicit StuckOutput(const std::string &dir) : dir_(dir) {}
    // Ends a daemon that a failed assertion left running. After stop has reaped the child, pid_ is
    // -1 and no signal goes to a process number that may belong to another process by then.
    ~StuckOutput()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (read_end_ != -1)
            close(read_end_);
    }

    // Returns true once the listening line has come through the pipe. From then on nothing is read
    // until the test calls read_until again, and that is what makes the output stick.
    bool start()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return false;
        read_end_ = fds[0];
        // A pipe holds 64 KiB by default on Linux. Asking for 4096 bytes makes it fill after far
        // fewer lines.
        fcntl(fds[1], F_SETPIPE_SZ, 4096);
        int err = open((dir_ + "/daemon.stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        trv_test::ChildLaunch launch;
        launch.argv = {TRV_DAEMON_PATH, TRV_TESTMOD_PATH};
        launch.env = trv_test::environment_with({{"PKCS11_DAEMON_SOCKET", dir_}}, {"PKCS11_DAEMON_"});
        launch.out_fd = fds[1];
        launch.err_fd = err;
        pid_ = trv_test::start_child(launch);
        int rc = pid_ > 0 ? 0 : -1;
        // The parent has to give up its copy of the writing end. A read reports the end of the
        // data only when no writer is left, so with this copy open stop would sit out its full
        // timeout.
        close(fds[1]);
        if (err >= 0)
            close(err);
        return rc == 0 && read_until("Listening on: ", 5000);
    }

    /* Reads what the pipe holds until `text` has come or `timeout_ms`
     * passed. */
    bool read_until(const std::string &text, int timeout_ms)
    {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (received_.find(text) == std::string::npos) {
            // The time left is worked out anew on each round, so the limit covers the whole wait
            // and not each poll. Less than one millisecond rounds down to 0 and counts as over.
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return false;
            struct pollfd p = {read_end_, POLLIN, 0};
            // A timeout and an interrupted poll are treated alike: the loop goes round, and the
            // deadline decides whether to go on.
            if (poll(&p, 1, left) <= 0)
                continue;
            char buf[65536];
            ssize_t n = read(read_end_, buf, sizeof(buf));
            if (n <= 0)
                return received_.find(text) != std::string::npos;
            received_.append(buf, (size_t)n);
        }
        return true;
    }

    // The signal comes first, then the reading, then the wait. The daemon may still have lines to
    // write to a full pipe, and waiting for its exit before making room could leave both sides
    // stuck. A death by signal is given as 128 plus its number, so SIGKILL, number 9, gives 137.
    std::optional<int> stop()
    {
        kill(pid_, SIGTERM);
        // This text is not expected in any log line, so the call goes on until the pipe ends or 5
        // seconds have passed, and its result does not matter.
        read_until("\x01never", 5000); /* reads to the end */
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_)
            return std::nullopt;
        // The child is reaped, so the destructor must not signal this number again.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    const std::string &received() const { return received_; }

  private:
    std::string dir_;
    pid_t pid_ = -1;
    int read_end_ = -1;
    std::string received_;
};

using trv_test::count_of;

/* Calls go on at full speed while the output is stuck: trace lines are
 * dropped, kept lines are not, and the count arrives once the pipe is
 * read again. */
TEST_F(Operating, OutputThatStopsDrainingDoesNotStopTheDaemon)
{
    StuckOutput daemon(dir_.path());
    ASSERT_TRUE(daemon.start());
    Connection c;
    ASSERT_TRUE(c.open(dir_.path(), 1)) << c.error();
    // One traced call writes "DEBUG: C_GetInfo: enter" and "DEBUG: ret: 0", 38 bytes with their
    // line ends. 40000 calls make about 1.5 MB, against a pipe of 4096 bytes.
    const int calls = 40000; /* far more trace than the pipe and the log's backlog hold */
    auto began = Clock::now();
    for (int i = 0; i < calls; ++i) {
        // A daemon that blocked on its own output would stop answering; the 5 second limit turns
        // that into a failure at the call concerned.
        auto r = c.call(Request(TRV_RPC_CALL_C_GetInfo), 5000);
        ASSERT_TRUE(r && !r->is_error()) << "call " << i << ": " << c.error();
    }
    // These sessions open while the output is stuck, and their "New session" lines have to
    // survive. With the first connection that makes 21 lines. Their ids, 100 to 119, differ from
    // the first one's 1.
    const int sessions = 20;
    for (int i = 0; i < sessions; ++i) {
        Connection more;
        ASSERT_TRUE(more.open(dir_.path(), 100 + i)) << more.error();
        ASSERT_TRUE(more.call(Request(TRV_RPC_CALL_C_GetInfo)));
    }
    // Measured before anything more is read from the pipe, so it covers only the time in which the
    // output was stuck.
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(60));

    EXPECT_TRUE(daemon.read_until(" trace lines dropped: standard output did not keep up\n", 10000))
        << daemon.received().substr(0, 2000);
    EXPECT_EQ(daemon.stop(), std::optional<int>(0));
    const std::string &out = daemon.received();
    EXPECT_EQ(count_of(out, "Listening on: "), 1u);
    EXPECT_EQ(count_of(out, "New session "), 1u + sessions);
    const std::regex report(R"(WARNING: (\d+) trace lines dropped)");
    // Adds up all reports, as the daemon may write more than one. The sum and the DEBUG lines that
    // did arrive have to come to 2 * (40000 + 20) = 80040, two for each call.
    size_t dropped = 0;
    for (std::sregex_iterator it(out.begin(), out.end(), report), end; it != end; ++it)
        dropped += std::stoul((*it)[1]);
    EXPECT_GT(dropped, 0u);
    /* Every trace line is either written or counted. */
    EXPECT_EQ(count_of(out, "DEBUG: ") + dropped, 2u * (calls + sessions));
    /* Lines of the daemon's processes and threads never run into each
     * other. */
    for (const std::string &line : split_lines(out))
        for (const char *prefix : {"DEBUG: ", "WARNING: ", "New session ", "Listening on: "})
            EXPECT_TRUE(line.find(prefix) == std::string::npos || line.rfind(prefix, 0) == 0)
                << "a line cut or mixed: " << line;
}

/* ------------------------------------------------------ token selection */

CK_RV error_of(const std::optional<Response> &r)
{
    // Brings the three outcomes into one value that can be compared: no response gives the highest
    // CK_RV, an error response its own code, and anything else CKR_OK. A lost connection therefore
    // cannot pass for success or for an expected error.
    return !r ? (CK_RV)-1 : r->is_error() ? (CK_RV)r->error_code() : CKR_OK;
}

/* Slot 2 is hidden; 1 is chosen by its token's serial number, 3 by its
 * slot id.  A hidden slot is answered without reaching the module's call
 * (the daemon asks only C_GetSlotInfo and C_GetTokenInfo, to choose), and
 * the sessions closed for a client's C_Finalize or after the last
 * connection are those of the served slots. */
TEST_F(Operating, ChosenTokensAreServedAndOtherSlotsAreInvalid)
{
    // The choice is a list separated by white space; the blanks at both ends and the tab in the
    // middle have to be accepted.
    ASSERT_TRUE(start_daemon({{"TRV_TESTMOD_SLOTS", "1,2,3"},
                              {"PKCS11_DAEMON_TOKEN", " pkcs11:serial=0x1\tpkcs11:slot-id=3 "}}));
    // Covers both values of the tokenPresent argument, as the filter has to work for either.
    for (uint8_t present : {0, 1}) {
        auto list = call(Request(TRV_RPC_CALL_C_GetSlotList).y(present).fu(8));
        ASSERT_EQ(error_of(list), CKR_OK);
        trv_wire::UlongArrayOut slots = list->au();
        EXPECT_EQ(slots.values, (std::vector<uint64_t>{1, 3}));
        // There is room for one slot only. The count still has to be that of the served slots, 2,
        // and not the module's 3.
        auto count = call(Request(TRV_RPC_CALL_C_GetSlotList).y(present).fu(1));
        ASSERT_EQ(error_of(count), CKR_OK); /* the length, CKR_BUFFER_TOO_SMALL on the client's side */
        EXPECT_EQ(count->au().count, 2u);
    }

    // Builds one request for each slot call, named for the failure messages. The order matters on
    // a served slot: PKCS #11 refuses C_InitToken while a session is open on the token, so it
    // comes before C_OpenSession, and C_CloseAllSessions comes last.
    auto slot_calls = [](uint64_t slot) {
        return std::vector<std::pair<std::string, Request>>{
            {"C_GetSlotInfo", Request(TRV_RPC_CALL_C_GetSlotInfo).u(slot)},
            {"C_GetTokenInfo", Request(TRV_RPC_CALL_C_GetTokenInfo).u(slot)},
            {"C_GetMechanismList", Request(TRV_RPC_CALL_C_GetMechanismList).u(slot).fu(8)},
            {"C_GetMechanismInfo", Request(TRV_RPC_CALL_C_GetMechanismInfo).u(slot).u(CKM_SHA256)},
            {"C_InitToken", Request(TRV_RPC_CALL_C_InitToken).u(slot).ay({'1', '2', '3', '4'}).z("label")},
            {"C_OpenSession", Request(TRV_RPC_CALL_C_OpenSession).u(slot).u(CKF_SERIAL_SESSION)},
            {"C_CloseAllSessions", Request(TRV_RPC_CALL_C_CloseAllSessions).u(slot)},
        };
    };
    for (auto &[name, request] : slot_calls(2))
        EXPECT_EQ(error_of(call(request)), CKR_SLOT_ID_INVALID) << name;
    for (uint64_t served : {1, 3})
        for (auto &[name, request] : slot_calls(served))
            EXPECT_EQ(error_of(call(request)), CKR_OK) << name << " on slot " << served;
    // Slot 99 does not exist in the module and gets the same code as the hidden slot 2, so a
    // client cannot tell the two apart by the error.
    EXPECT_EQ(error_of(call(Request(TRV_RPC_CALL_C_GetSlotInfo).u(99))), CKR_SLOT_ID_INVALID);

    // The slot calls above have already left C_CloseAllSessions lines in the record, so only a
    // higher count shows that C_Finalize closed sessions too.
    size_t closes_before = record_of("C_CloseAllSessions").size();
    ASSERT_EQ(error_of(call(Request(TRV_RPC_CALL_C_Finalize))), CKR_OK);
    EXPECT_GT(record_of("C_CloseAllSessions").size(), closes_before);
    // Each line is cut at the first blank after "slot=", leaving for example "C_CloseAllSessions
    // slot=0x1". The set merges repeated lines, and a close on slot 2 would show as a third
    // member.
    std::set<std::string> closed;
    for (const std::string &line : record_of("C_CloseAllSessions"))
        closed.insert(line.substr(0, line.find(' ', line.find("slot="))));
    EXPECT_EQ(closed, (std::set<std::string>{"C_CloseAllSessions slot=0x1", "C_CloseAllSessions slot=0x3"}));
    // The blank after 0x2 keeps a slot such as 0x20 from matching.
    for (const char *reached : {"C_GetMechanismList", "C_GetMechanismInfo", "C_InitToken", "C_OpenSession"})
        for (const std::string &line : record_of(reached))
            EXPECT_EQ(line.find("slot=0x2 "), std::string::npos) << line;
}

/* SIGUSR1 logs what is served and SIGHUP reads the settings again; neither
 * ends the daemon nor takes its socket.  An application's end, each
 * worker's exit and the shutdown have their lines. */
TEST_F(Operating, SignalsOfOperatorsAreAnsweredAndEndsAreLogged)
{
    struct Case {
        const char *isolation;
        std::string status; /* with one application on one connection */
    } cases[] = {
        {"application", "Status: 1 applications, 2 workers (1 spare, 0 ending), 1 connections, 0 waiting for "
                        "their application id\n"},
        {"shared", "Status: one module instance for every application (shared isolation), 1 connections\n"},
    };
    for (const Case &c : cases) {
        /* One spare, as the status line counts it. */
        ASSERT_TRUE(start_on_socket_dir({}, {{"PKCS11_DAEMON_ISOLATION", c.isolation}, {"PKCS11_DAEMON_SPARE_WORKERS", "1"}}))
            << c.isolation;
        {
            // The inner block sets the lifetime of this connection. At the closing brace
            // application 7 loses its last connection, which brings the lines about its end that
            // are checked below.
            Connection held = connect(7);
            // A finished call shows that the application is known and has its worker, so the
            // status asked for next can already count them.
            ASSERT_TRUE(held.call(Request(TRV_RPC_CALL_C_GetInfo))) << c.isolation;
            kill(daemon().pid(), SIGUSR1);
            EXPECT_TRUE(daemon().wait_stdout(c.status)) << c.isolation << "\n" << daemon().stdout_text();
            kill(daemon().pid(), SIGHUP);
            EXPECT_TRUE(daemon().wait_stdout("SIGHUP: settings read again: log level debug, allow-list none"))
                << c.isolation << "\n"
                << daemon().stdout_text();
            // The connection from before the signal has to go on working, and the new one after it
            // shows that the socket still takes connections.
            EXPECT_TRUE(held.call(Request(TRV_RPC_CALL_C_GetInfo))) << c.isolation;
            auto fresh = call(Request(TRV_RPC_CALL_C_GetInfo));
            EXPECT_TRUE(fresh && !fresh->is_error()) << c.isolation;
        }
        if (std::string(c.isolation) == "shared") {
            EXPECT_TRUE(daemon().wait_stdout("Application 0-7 ended: its last connection closed\n"))
                << daemon().stdout_text();
        } else {
            // The worker's number is captured so that the exit line looked for afterwards has to
            // be about this same worker and not about a spare one.
            const std::regex ended("Application uid \\d+ id \\S+ ended: its last connection closed, worker (\\d+) "
                                   "finishes\n");
            ASSERT_TRUE(trv_test::eventually(
                [&] { return std::regex_search(daemon().stdout_text(), ended); }, 3000))
                << daemon().stdout_text();
            std::smatch m;
            // The match refers to positions inside this string, so it needs a named copy that
            // lives as long as m does.
            std::string out = daemon().stdout_text();
            ASSERT_TRUE(std::regex_search(out, m, ended));
            EXPECT_TRUE(daemon().wait_stdout("Worker " + m[1].str() + " exited with status 0 (the worker of uid "))
                << daemon().stdout_text();
        }
        ASSERT_EQ(daemon().stop(SIGTERM), std::optional<int>(0)) << c.isolation;
        std::string out = daemon().stdout_text();
        size_t down = out.find("Shutting down on SIGTERM\n");
        EXPECT_NE(down, std::string::npos) << out;
        EXPECT_GE(out.size(), strlen("Stopped\n"));
        EXPECT_EQ(out.substr(out.size() - strlen("Stopped\n")), "Stopped\n") << out;
        EXPECT_TRUE(!std::filesystem::exists(path("socket.pkcs11")));
    }
}

// Creates the file or empties an existing one, then writes the text. It returns void because
// ASSERT_TRUE leaves the function without a value; the caller carries on after such a failure.
void write_file(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_TRUE(f) << path;
    fputs(text.c_str(), f);
    fclose(f);
}

/* The settings file counts at start-up and again at SIGHUP, which applies
 * the log level (to the workers that serve already, too) and the
 * allow-list; a file that cannot be read then keeps the old settings. */
TEST_F(Operating, SettingsFileIsReadAtStartAndAgainAtSighup)
{
    const std::string file = path("trv-rpc.default");
    const std::string me = "uid:" + std::to_string(geteuid());
    // The first file holds several forms the reader has to accept: a comment, blanks around a name
    // and its equals sign, a quoted value, a variable that is not the daemon's, and an empty line.
    write_file(file, "# the service's settings\nPKCS11_DAEMON_LOG=info\n  PKCS11_DAEMON_ALLOW = \"" + me +
                         "\"\nSOFTHSM2_CONF=/nowhere\n\n");
    // The file says info and the environment debug. The later check that the first call left no
    // trace shows that the file wins.
    ASSERT_TRUE(start_on_socket_dir({}, {{"PKCS11_DAEMON_SETTINGS_FILE", file}, {"PKCS11_DAEMON_LOG", "debug"}}));
    Connection held = connect(7);
    ASSERT_TRUE(held.call(Request(TRV_RPC_CALL_C_GetInfo)));
    /* sighup: rewrites the file, signals, waits for the line that says so */
    auto sighup = [&](const std::string &text, const std::string &line) {
        write_file(file, text);
        // Counted before the signal, so that the same line from an earlier SIGHUP is not taken for
        // the answer to this one.
        size_t before = stdout_count(line);
        kill(daemon().pid(), SIGHUP);
        return wait_stdout_count(line, before + 1);
    };
    ASSERT_TRUE(sighup("PKCS11_DAEMON_LOG='debug'\nPKCS11_DAEMON_ALLOW=" + me + "\n",
                       "SIGHUP: settings read again: log level debug, allow-list " + me + "\n"))
        << daemon().stdout_text();
    EXPECT_EQ(daemon().stdout_text().find("DEBUG: C_GetInfo: enter"), std::string::npos) << "info at start";
    /* The worker hears of the new level on its channel, beside the calls
     * its connections serve: a call made at once may still be served at
     * the old one, a later one is not. */
    bool traced = false;
    // Makes up to 50 calls with a wait of up to 100 ms after each, about 5 seconds in all. A new
    // call is needed each time, because only a call writes the trace line.
    for (int i = 0; i < 50 && !traced; ++i) {
        ASSERT_TRUE(held.call(Request(TRV_RPC_CALL_C_GetInfo)));
        traced = daemon().wait_stdout("DEBUG: C_GetInfo: enter\n", 100);
    }
    EXPECT_TRUE(traced) << "the serving worker's level\n" << daemon().stdout_text();
    // The bad log level comes with an allow-list that is valid by itself. The call that follows is
    // still admitted, so one bad value keeps the whole file from being applied.
    ASSERT_TRUE(sighup("PKCS11_DAEMON_LOG=loud\nPKCS11_DAEMON_ALLOW=uid:12345\n",
                       "WARNING: SIGHUP: the settings cannot be read, the old ones stay: " + file +
                           ": PKCS11_DAEMON_LOG: not debug, info or warning: loud\n"))
        << daemon().stdout_text();
    auto admitted = call(Request(TRV_RPC_CALL_C_GetInfo));
    EXPECT_TRUE(admitted && !admitted->is_error()) << "the old allow-list stays";
    ASSERT_TRUE(sighup("PKCS11_DAEMON_ALLOW=uid:12345\n",
                       "SIGHUP: settings read again: log level debug, allow-list uid:12345\n"))
        << daemon().stdout_text();
    Connection refused;
    bool opened = refused.open(dir_.path(), 9);
    // The refusal may show when opening or only when the first call gets no response; either
    // counts.
    EXPECT_FALSE(opened && refused.call(Request(TRV_RPC_CALL_C_GetInfo), 2000)) << "a peer the new list leaves out";
    EXPECT_TRUE(daemon().wait_stdout("not in PKCS11_DAEMON_ALLOW")) << daemon().stdout_text();
    ASSERT_EQ(daemon().stop(SIGTERM), std::optional<int>(0));

    /* At start-up a file that cannot be read is a setting that cannot be
     * read. */
    for (const auto &[text, why] : std::vector<std::pair<std::string, std::string>>{
             {"PKCS11_DAEMON_LOG\n", "PKCS11_DAEMON_SETTINGS_FILE: " + file + ":1: not NAME=VALUE"},
             {"PKCS11_DAEMON_LOG=loud\n", file + ": PKCS11_DAEMON_LOG: not debug, info or warning: loud"}}) {
        write_file(file, text);
        spawn({TRV_TESTMOD_PATH}, {{"PKCS11_DAEMON_SETTINGS_FILE", file}, {"TRV_TESTMOD_RECORD", record_path()}});
        EXPECT_EQ(daemon().wait_exit(), std::optional<int>(2)) << text;
        EXPECT_EQ(daemon().stderr_text(), kName + ": " + why + "\n" + kUsage);
    }
    // The path is given as an option here, yet the expected message names the environment
    // variable.
    spawn({"--settings-file", path("missing"), TRV_TESTMOD_PATH}, {{"TRV_TESTMOD_RECORD", record_path()}});
    EXPECT_EQ(daemon().wait_exit(), std::optional<int>(2));
    EXPECT_EQ(daemon().stderr_text(), kName + ": PKCS11_DAEMON_SETTINGS_FILE: cannot read " + path("missing") +
                                          ": No such file or directory\n" + kUsage);
    EXPECT_EQ(daemon().stdout_text(), "") << "the daemon went on";
}

/* Whoever may write the settings file chooses the module and who is
 * admitted: a file that others than its owner and root may change is
 * warned of at start and at every SIGHUP, and read all the same. */
TEST_F(Operating, SettingsFileThatOthersMayChangeIsWarnedOfAtStartAndAtSighup)
{
    const std::string file = path("trv-rpc.default");
    write_file(file, "PKCS11_DAEMON_LOG=info\n");
    // Set explicitly, because the mode of a new file depends on the umask of whoever runs the
    // tests.
    ASSERT_EQ(chmod(file.c_str(), 0664), 0);
    const std::string warned = "the settings file " + file + " can be changed by others than its owner and root: ";
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    ASSERT_TRUE(start_on_socket_dir({}, {{"PKCS11_DAEMON_SETTINGS_FILE", file}}));
    EXPECT_TRUE(daemon().wait_stdout("WARNING: " + warned + "it is writable by its group, gid " +
                                     std::to_string(st.st_gid) + " (mode 0664); whoever writes it chooses"))
        << daemon().stdout_text();
    // Gives "uid 0 (root)", or the number alone where the user database has no entry. The name is
    // copied into the string at once, as getpwuid may reuse its storage on the next call.
    auto named = [](uid_t uid) {
        struct passwd *pw = getpwuid(uid);
        return "uid " + std::to_string(uid) + (pw ? " (" + std::string(pw->pw_name) + ")" : "");
    };
    // Mode 0646 is open to every user but not to the group, and 0600 leaves only the owner to
    // object to. Mode 0662 with a foreign owner brings all three reasons, joined by commas in a
    // fixed order. The last case has to add no warning.
    struct Case {
        mode_t mode;
        uid_t owner;
        std::string wrong; /* empty: nothing is */
    } cases[] = {
        {0646, geteuid(), "it is writable by every user (mode 0646)"},
        {0600, 65534, "it belongs to " + named(65534) + ", neither root nor the daemon's " + named(geteuid())},
        {0662, 65534, "it is writable by its group, gid " + std::to_string(st.st_gid) + " (mode 0662), it is "
                      "writable by every user (mode 0662), it belongs to " + named(65534)},
        {0644, geteuid(), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.owner));
        if (c.owner != geteuid() && geteuid() != 0) {
            std::cout << "skipped: only root may give the file to another user\n";
            continue;
        }
        // A group of -1 leaves the group as it is, so the gid read at the beginning stays right.
        // The last case also gives the file back to the user running the tests.
        ASSERT_EQ(chown(file.c_str(), c.owner, (gid_t)-1), 0);
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        const std::string read_again = "SIGHUP: settings read again: ";
        size_t before = stdout_count(read_again), warnings = stdout_count("WARNING: SIGHUP: " + warned);
        kill(daemon().pid(), SIGHUP);
        // The warnings are counted once after this, without a wait of their own, so the check
        // relies on the daemon writing the warning before this line.
        ASSERT_TRUE(wait_stdout_count(read_again, before + 1)) << daemon().stdout_text();
        if (c.wrong.empty())
            EXPECT_EQ(stdout_count("WARNING: SIGHUP: " + warned), warnings) << daemon().stdout_text();
        else
            EXPECT_EQ(stdout_count("WARNING: SIGHUP: " + warned + c.wrong), 1u) << daemon().stdout_text();
    }
    ASSERT_EQ(daemon().stop(SIGTERM), std::optional<int>(0));
}

/* A choice that matches no slot at start-up is said once, in either
 * isolation, and the daemon still serves (a matching token may come). */
TEST_F(Operating, TokensThatMatchNoSlotAtStartUpAreWarnedOf)
{
    const std::string warning = "WARNING: PKCS11_DAEMON_TOKEN matches no slot of the module: pkcs11:serial=0x9; "
                                "no slot is served until a matching token appears\n";
    for (const char *isolation : {"application", "shared"}) {
        // In the second list serial 0x9 matches nothing but 0x2 does. One match is enough: one
        // slot is served and no warning is given.
        for (const auto &[uris, warned] : std::vector<std::pair<std::string, bool>>{
                 {"pkcs11:serial=0x9", true}, {"pkcs11:serial=0x9 pkcs11:serial=0x2", false}}) {
            ASSERT_TRUE(start_daemon({{"TRV_TESTMOD_SLOTS", "1,2,3"},
                                      {"PKCS11_DAEMON_ISOLATION", isolation},
                                      {"PKCS11_DAEMON_TOKEN", uris}}))
                << isolation << " " << uris;
            auto list = call(Request(TRV_RPC_CALL_C_GetSlotList).y(0).fu(8));
            ASSERT_EQ(error_of(list), CKR_OK) << isolation << " " << uris;
            EXPECT_EQ(list->au().values.size(), warned ? 0u : 1u);
            ASSERT_EQ(daemon().stop(SIGTERM), std::optional<int>(0));
            EXPECT_EQ(count_of(daemon().stdout_text(), "PKCS11_DAEMON_TOKEN matches no slot"), warned ? 1u : 0u)
                << isolation << " " << uris << "\n"
                << daemon().stdout_text();
            if (warned) {
                EXPECT_NE(daemon().stdout_text().find(warning), std::string::npos) << daemon().stdout_text();
            }
        }
    }
}

// The module reports an event on the slot named in its environment. Slot 2 is hidden, so its event
// has to become CKR_NO_EVENT; slot 3 is served, and its number is passed on.
TEST_F(Operating, SlotEventsOfHiddenSlotsAreNotPassedOn)
{
    for (const auto &[event_slot, expect] : std::vector<std::pair<std::string, CK_RV>>{{"2", CKR_NO_EVENT},
                                                                                       {"3", CKR_OK}}) {
        ASSERT_TRUE(start_daemon({{"TRV_TESTMOD_SLOTS", "1,2,3"},
                                  {"TRV_TESTMOD_EVENT_SLOT", event_slot},
                                  {"PKCS11_DAEMON_TOKEN", "pkcs11:serial=0x1 pkcs11:serial=0x3"}}));
        // Without CKF_DONT_BLOCK the call would wait for an event, and the hidden case would have
        // none to return.
        auto r = call(Request(TRV_RPC_CALL_C_WaitForSlotEvent).u(CKF_DONT_BLOCK));
        ASSERT_EQ(error_of(r), expect) << "event on slot " << event_slot;
        if (expect == CKR_OK) {
            EXPECT_EQ(r->u(), 3u);
        }
        ASSERT_EQ(daemon().stop(SIGTERM), std::optional<int>(0));
    }
}

/* A URI about the library matches against the module's own information. */
TEST_F(Operating, LibraryAttributesMatchTheModulesInformation)
{
    // Library attributes describe the module and not a slot, so they match both slots or neither.
    // %20 stands for a blank, and a URI without attributes matches everything.
    for (const auto &[uri, count] : std::vector<std::pair<std::string, uint32_t>>{
             {"pkcs11:library-description=trv%20test%20module", 2},
             {"pkcs11:library-description=another%20module", 0},
             {"pkcs11:", 2}}) {
        ASSERT_TRUE(start_daemon({{"TRV_TESTMOD_SLOTS", "1,2"}, {"PKCS11_DAEMON_TOKEN", uri}}));
        // No room for any slot is offered; only the count is wanted.
        auto list = call(Request(TRV_RPC_CALL_C_GetSlotList).y(0).fu(0));
        ASSERT_EQ(error_of(list), CKR_OK) << uri;
        EXPECT_EQ(list->au().count, count) << uri;
        ASSERT_EQ(daemon().stop(SIGTERM), std::optional<int>(0));
    }
}

} // namespace
} // namespace trv_test
