/* The rig's temporary token store and the daemon's child process. */
#include "softhsm-rig.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace trv_softhsm {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStartLimit = std::chrono::seconds(20);
constexpr auto kStopLimit = std::chrono::seconds(10);
constexpr auto kPoll = std::chrono::milliseconds(20);

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what);
}

std::string errno_text(const std::string &what)
{
    return what + ": " + strerror(errno);
}

std::vector<char *> argv_of(std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

/* Runs a program without a shell; its standard output is the result.
 * Standard error stays the test's, so the script's complaints are seen. */
std::string run_for_output(std::vector<std::string> args)
{
    int out[2];
    if (pipe(out) != 0)
        fail(errno_text("pipe"));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char *> argv = argv_of(args);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        fail("cannot run " + args[0] + ": " + strerror(rc));
    }
    std::string text;
    char chunk[512];
    ssize_t n;
    while ((n = read(out[0], chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            text.append(chunk, (size_t)n);
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail(args[0] + " failed (status " + std::to_string(status) + ")");
    return text;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

} // namespace

Rig::~Rig()
{
    if (daemon_ > 0)
        stop_daemon();
    remove_directory();
}

void Rig::start(const TokenSettings &token)
{
    make_directory();
    create_token(token);
    spawn_daemon();
    wait_for_listening();
}

void Rig::make_directory()
{
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/trv-softhsm-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data()))
        fail(errno_text("mkdtemp " + pattern));
    dir_ = name.data();
    log_path_ = dir_ + "/daemon.log";
}

void Rig::create_token(const TokenSettings &token)
{
    std::string line = run_for_output({"/bin/bash", TRV_TOKEN_SCRIPT, dir_ + "/store", token.label,
                                       token.so_pin, token.user_pin});
    const std::string key = "SOFTHSM2_CONF=";
    if (line.compare(0, key.size(), key) != 0)
        fail("the token script printed no SOFTHSM2_CONF line: " + line);
    std::string conf = line.substr(key.size());
    while (!conf.empty() && (conf.back() == '\n' || conf.back() == '\r'))
        conf.pop_back();
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
}

void Rig::spawn_daemon()
{
    /* The default address: 127.0.0.1 on a port the system chooses, so that
     * tests running side by side never meet. */
    setenv("PKCS11_DAEMON_SOCKET", "tcp://127.0.0.1", 1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<std::string> args = {TRV_DAEMON_PATH, TRV_SOFTHSM_MODULE};
    std::vector<char *> argv = argv_of(args);
    int rc = posix_spawn(&daemon_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        daemon_ = -1;
        fail(std::string("cannot start the daemon: ") + strerror(rc));
    }
}

/* The daemon's log line "Listening on: a.b.c.d:port" gives the address; the
 * daemon flushes its log every 200 ms, so it is polled for. */
void Rig::wait_for_listening()
{
    const std::string key = "Listening on: ";
    auto deadline = Clock::now() + kStartLimit;
    while (Clock::now() < deadline) {
        std::string log = read_file(log_path_);
        size_t at = log.find(key);
        size_t end = at == std::string::npos ? at : log.find('\n', at);
        if (end != std::string::npos) {
            address_ = log.substr(at + key.size(), end - at - key.size());
            return;
        }
        int status;
        if (waitpid(daemon_, &status, WNOHANG) == daemon_) {
            daemon_ = -1;
            fail("the daemon ended before listening (status " + std::to_string(status) + "): " + log);
        }
        std::this_thread::sleep_for(kPoll);
    }
    fail("the daemon did not log its address in time: " + log_tail());
}

int Rig::stop_daemon()
{
    if (daemon_ <= 0)
        return -1;
    kill(daemon_, SIGTERM);
    auto deadline = Clock::now() + kStopLimit;
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(daemon_, &status, WNOHANG)) == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(kPoll);
    if (done != daemon_) {
        kill(daemon_, SIGKILL);
        waitpid(daemon_, &status, 0);
        daemon_ = -1;
        return -1;
    }
    daemon_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Rig::log_tail(size_t max_bytes) const
{
    std::string log = read_file(log_path_);
    return log.size() > max_bytes ? log.substr(log.size() - max_bytes) : log;
}

void Rig::remove_directory()
{
    if (dir_.empty())
        return;
    nftw(dir_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    dir_.clear();
}

} // namespace trv_softhsm
