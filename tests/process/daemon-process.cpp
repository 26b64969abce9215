/*
 * Starts the daemon with posix_spawn and follows it through its process id and two output files.
 * The wait methods poll either the files or waitpid until a deadline. pid_ is the state they
 * share: it is positive from a successful start until wait_exit reaps the child and sets it back
 * to -1. The files outlive the child, so its output can still be read after the exit.
 */
#include "daemon-process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace trv_process {

namespace {

using Clock = std::chrono::steady_clock;

// A file that cannot be opened gives an empty string, so output asked for before the daemon has
// started reads as none.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/* Settings of an earlier run must not leak into the daemon or its module. */
bool inherited(const std::string &entry)
{
    // Searching backwards from position 0 can match only at the start of the entry, which makes
    // this a prefix test.
    return entry.rfind("PKCS11_DAEMON_SOCKET=", 0) != 0 && entry.rfind("TRV_TESTMOD_", 0) != 0;
}

std::vector<std::string> child_environment(const std::map<std::string, std::string> &env)
{
    std::vector<std::string> out;
    for (char **e = environ; *e; ++e)
        if (inherited(*e))
            out.emplace_back(*e);
    for (const auto &[name, value] : env)
        out.push_back(name + "=" + value);
    return out;
}

// The pointers lead into `strings`, which must stay alive and unchanged until the spawn is done.
// The null at the end terminates the array, as argv and envp require.
std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> out;
    for (std::string &s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

} // namespace

DaemonProcess::DaemonProcess(std::string dir)
    : dir_(std::move(dir)), out_path_(dir_ + "/daemon.stdout"), err_path_(dir_ + "/daemon.stderr")
{
}

DaemonProcess::~DaemonProcess()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool DaemonProcess::start(const std::vector<std::string> &args, const std::map<std::string, std::string> &env)
{
    std::vector<std::string> argv_strings{TRV_DAEMON_PATH};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<std::string> env_strings = child_environment(env);
    std::vector<char *> argv = pointers(argv_strings);
    std::vector<char *> envp = pointers(env_strings);

    /* posix_spawn rather than fork: the test process may have threads, and
     * the child must not run anything between fork and exec. */
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The actions run in the order they were added, so the output files are opened before the
    // change of directory, and a relative dir_ is resolved from the test's own directory.
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    /* Only the three standard descriptors, as a service manager or a shell
     * starts the daemon: nothing of the test process leaks in, and the
     * daemon's own first descriptors are free (its workers' channel goes to
     * descriptor 3). */
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, TRV_DAEMON_PATH, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    pid_ = pid;
    return true;
}

std::optional<std::string> DaemonProcess::wait_listening(int timeout_ms)
{
    static const std::string marker = "Listening on: ";
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
        std::string out = stdout_text();
        size_t at = out.find(marker);
        // The address counts only once its newline has arrived, so a line read while half written
        // is tried again instead of returning a cut address.
        size_t end = at == std::string::npos ? at : out.find('\n', at);
        if (end != std::string::npos)
            return out.substr(at + marker.size(), end - at - marker.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (Clock::now() < deadline && running());
    return std::nullopt;
}

bool DaemonProcess::wait_stdout(const std::string &text, int timeout_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
        if (stdout_text().find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (Clock::now() < deadline);
    return false;
}

std::optional<int> DaemonProcess::wait_exit(int timeout_ms)
{
    if (pid_ <= 0)
        return std::nullopt;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // Forgetting the id keeps stop and the destructor from signalling a number that the
            // system may have given to another process since.
            pid_ = -1;
            // An exit with status 2 gives 2, and an end by SIGKILL, signal 9, gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (Clock::now() < deadline);
    return std::nullopt;
}

std::optional<int> DaemonProcess::stop(int sig, int timeout_ms)
{
    // The guard matters because pid_ is -1 when there is no child, and kill with -1 would signal
    // every process this user may signal.
    if (pid_ <= 0)
        return std::nullopt;
    kill(pid_, sig);
    return wait_exit(timeout_ms);
}

std::string DaemonProcess::stdout_text() const
{
    return read_file(out_path_);
}

std::string DaemonProcess::stderr_text() const
{
    return read_file(err_path_);
}

} // namespace trv_process
