/* The daemon as a child process on the test module or SoftHSM2, and what
 * /proc shows of it. */
#include "reliability-rig.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "trv-rpc.h"

// Prepares a token where one is needed, launches the daemon, connects clients to it and samples
// its open descriptors, threads and memory. start() must come before connect(), because the
// address is known only once the daemon listens. On SoftHSM2, start() first runs the token script,
// whose output becomes part of the daemon's environment. The log methods read the output of the
// same process object that stop() signals. For leak checks, idle_baseline() gives settled figures
// and returns_to() later waits for the counts to come back to them. Setup and connection failures
// are thrown through fail().
extern char **environ;

namespace trv_reliability {

const char kUserPin[] = "1234";

namespace {

using Clock = std::chrono::steady_clock;

const char kSoPin[] = "5678";
const char kTokenLabel[] = "reliability";

[[noreturn]] void fail(const std::string &why)
{
    throw std::runtime_error(why);
}

// Entries of /proc/PID/fd and /proc/PID/task are numbers, so skipping names with a leading dot
// drops just "." and "..". An unreadable directory gives -1, which keeps it distinct from an empty
// one.
int count_entries(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n;
}

long rss_kb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // The number follows the six characters of "VmRSS:"; stol skips the blanks and stops at the
    // unit, so "VmRSS:   5120 kB" gives 5120. Without such a line the result is -1.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

/*
 * Runs a program without a shell, with `extra` added to this process's
 * environment, and gives its standard output.  PINs travel this way, never
 * on a command line that other users could read.
 */
std::string run_for_output(std::vector<std::string> args, const std::map<std::string, std::string> &extra)
{
    std::vector<std::string> env_strings;
    for (char **e = environ; *e; ++e)
        env_strings.emplace_back(*e);
    for (const auto &[name, value] : extra)
        env_strings.push_back(name + "=" + value);
    // These arrays point into the strings of args and env_strings, so neither vector may change
    // until the spawn is done. Both arrays end in a null pointer, as posix_spawn requires.
    std::vector<char *> argv, envp;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string &e : env_strings)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0)
        fail(std::string("pipe: ") + strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid;
    // posix_spawn does not search PATH, so args[0] must be a path to the program. It returns its
    // error number, hence strerror(rc) below and not errno.
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end before reading; while it stayed open, read() would
    // never report the end of the output.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        fail("cannot run " + args[0] + ": " + strerror(rc));
    }
    std::string text;
    char chunk[512];
    ssize_t n;
    // Reads until end of file before waiting, so a child that prints more than the pipe holds
    // cannot block for ever. An interrupted read is retried.
    while ((n = read(out[0], chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            text.append(chunk, (size_t)n);
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The message shows the raw wait status, so on Linux an exit code of 1 appears as 256.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail(args[0] + " failed (status " + std::to_string(status) + ")");
    return text;
}

} // namespace

std::string backend_name(Backend backend)
{
    return backend == Backend::TestModule ? "TestModule" : "SoftHsm";
}

std::ostream &operator<<(std::ostream &out, Backend backend)
{
    return out << backend_name(backend);
}

ProcessStats process_stats(pid_t pid)
{
    ProcessStats stats;
    // Without a real process id the default-constructed figures are returned and /proc is not
    // consulted.
    if (pid <= 0)
        return stats;
    std::string proc = "/proc/" + std::to_string(pid);
    stats.descriptors = count_entries(proc + "/fd");
    stats.threads = count_entries(proc + "/task");
    stats.rss_kb = rss_kb(pid);
    return stats;
}

std::ostream &operator<<(std::ostream &out, const ProcessStats &stats)
{
    return out << "{descriptors " << stats.descriptors << ", threads " << stats.threads << ", VmRSS "
               << stats.rss_kb << " kB}";
}

Rig::Rig(Backend backend) : backend_(backend)
{
    if (dir_.path().empty())
        fail("cannot make a temporary directory");
}

Rig::~Rig()
{
    if (running())
        stop();
}

void Rig::create_softhsm_token(std::map<std::string, std::string> &env)
{
    std::string line = run_for_output({"/bin/bash", TRV_TOKEN_SCRIPT, dir() + "/store"},
                                      {{"TRV_DEMO_LABEL", kTokenLabel},
                                       {"TRV_DEMO_SO_PIN", kSoPin},
                                       {"TRV_DEMO_USER_PIN", kUserPin},
                                       {"TRV_SOFTHSM_MODULE", TRV_SOFTHSM_MODULE}});
    // The script's output must begin with this key. Everything after it, less trailing line ends,
    // is the value: "SOFTHSM2_CONF=/x/conf\n" gives "/x/conf".
    const std::string key = "SOFTHSM2_CONF=";
    if (line.rfind(key, 0) != 0)
        fail("the token script printed no SOFTHSM2_CONF line: " + line);
    std::string conf = line.substr(key.size());
    while (!conf.empty() && (conf.back() == '\n' || conf.back() == '\r'))
        conf.pop_back();
    env["SOFTHSM2_CONF"] = conf;
}

// env is taken by value because the token step adds SOFTHSM2_CONF to it. The caller's arguments go
// ahead of the module path, which is always the last one.
void Rig::start(std::map<std::string, std::string> env, const std::vector<std::string> &before_module)
{
    std::vector<std::string> args = before_module;
    if (backend_ == Backend::SoftHsm) {
        create_softhsm_token(env);
        args.push_back(TRV_SOFTHSM_MODULE);
    } else {
        args.push_back(TRV_TESTMOD_PATH);
    }
    daemon_ = std::make_unique<trv_process::DaemonProcess>(dir());
    if (!daemon_->start(args, env))
        fail(std::string("cannot start ") + TRV_DAEMON_PATH);
    std::optional<std::string> where = daemon_->wait_listening(20000);
    if (!where)
        fail("the daemon did not listen: " + log_tail());
    address_ = *where;
}

trv_wire::Connection Rig::connect(uint64_t appid)
{
    trv_wire::Connection c;
    if (!c.open(address_, appid))
        fail("cannot connect to " + address_ + ": " + c.error());
    return c;
}

// Gives -1 both when nothing is running and when SIGTERM did not end the daemon in time and
// SIGKILL had to follow; otherwise the status that the process object reports.
int Rig::stop(int timeout_ms)
{
    if (!running())
        return -1;
    std::optional<int> status = daemon_->stop(SIGTERM, timeout_ms);
    if (!status) {
        kill(daemon_->pid(), SIGKILL);
        daemon_->wait_exit(5000);
        return -1;
    }
    return *status;
}

std::string Rig::log() const
{
    return daemon_ ? daemon_->stdout_text() : std::string();
}

std::string Rig::errors() const
{
    return daemon_ ? daemon_->stderr_text() : std::string();
}

// Counts matches that do not overlap, since each search resumes after the previous match: "aa"
// occurs twice in "aaaa". The text must not be empty, because its length is the step forward.
size_t Rig::log_count(const std::string &text) const
{
    std::string out = log();
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size()))
        ++n;
    return n;
}

bool Rig::wait_log_count(const std::string &text, size_t count, int timeout_ms) const
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // The log is checked before the clock, so even a timeout of zero gets one look.
    do {
        if (log_count(text) >= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (Clock::now() < deadline);
    return false;
}

std::string Rig::log_tail(size_t max_bytes) const
{
    std::string out = log();
    if (daemon_)
        out += "\n--- standard error ---\n" + daemon_->stderr_text();
    // Cuts from the front, so the standard error text, appended last, is what survives longest.
    return out.size() > max_bytes ? out.substr(out.size() - max_bytes) : out;
}

void Rig::serve_one_and_close()
{
    trv_wire::Connection c = connect();
    if (!c.call(trv_wire::Request(TRV_RPC_CALL_C_GetInfo)))
        fail("C_GetInfo got no response: " + c.error());
}

ProcessStats Rig::idle_baseline()
{
    // Two clients are served before the first sample, so whatever the daemon sets up on first use
    // is already in the baseline.
    serve_one_and_close();
    serve_one_and_close();
    ProcessStats last = stats();
    auto deadline = Clock::now() + std::chrono::seconds(5);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ProcessStats now = stats();
        // Settled means two samples 100 ms apart with equal descriptor and thread counts: threads
        // 4, 3, 3 with steady descriptors end at the third sample. Memory is not compared. After
        // five seconds the latest sample is returned even if the counts still move.
        if ((now.descriptors == last.descriptors && now.threads == last.threads) || Clock::now() > deadline)
            return now;
        last = now;
    }
}

// Serves one more client, then samples until both counts are at or below the baseline. The last
// argument must not be null; it holds the newest sample on success and on timeout, so a caller can
// print it.
bool Rig::returns_to(const ProcessStats &baseline, int timeout_ms, ProcessStats *last)
{
    serve_one_and_close();
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        *last = stats();
        if (last->descriptors <= baseline.descriptors && last->threads <= baseline.threads)
            return true;
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace trv_reliability
