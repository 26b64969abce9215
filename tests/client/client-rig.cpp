#include "client-rig.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <filesystem>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace client_rig {

namespace {

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what);
}

/* The environment of this process with `extra` laid over it, built before
 * fork so that the child only has to exec. */
std::vector<std::string> environment_with(const Env &extra)
{
    std::vector<std::string> out;
    for (char **e = environ; *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        if (!extra.count(name))
            out.push_back(entry);
    }
    for (const auto &kv : extra)
        out.push_back(kv.first + "=" + kv.second);
    return out;
}

std::vector<char *> pointers_to(std::vector<std::string> &strings)
{
    std::vector<char *> out;
    for (std::string &s : strings)
        out.push_back(&s[0]);
    out.push_back(nullptr);
    return out;
}

/* Starts `args` with `env`, its standard output and error on `out_fd`. */
pid_t spawn(std::vector<std::string> args, const Env &env, int out_fd)
{
    std::vector<std::string> envs = environment_with(env);
    std::vector<char *> argv = pointers_to(args);
    std::vector<char *> envp = pointers_to(envs);
    pid_t pid = fork();
    if (pid < 0)
        fail("fork failed");
    if (pid == 0) {
        dup2(out_fd, 1);
        dup2(out_fd, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

/* Waits up to `ms` for the child to end; its exit status, or -1 when it was
 * killed or had to be. */
int wait_child(pid_t pid, int ms)
{
    int status = 0;
    bool ended = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, ms);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool accepts_unix(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
}

bool accepts_tcp(int family, int port)
{
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons((uint16_t)port);
        len = sizeof(*a);
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons((uint16_t)port);
        len = sizeof(*a);
    }
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&ss), len) == 0;
    close(fd);
    return ok;
}

/* The address of the daemon's last "Listening on: ..." line, empty while
 * there is none. */
std::string logged_address(const std::string &log)
{
    const std::string key = "Listening on: ";
    size_t at = log.rfind(key);
    if (at == std::string::npos)
        return "";
    size_t end = log.find('\n', at);
    return end == std::string::npos ? "" : log.substr(at + key.size(), end - at - key.size());
}

/* Runs a command to its end, collecting its output. */
int run_capture(const std::vector<std::string> &args, const Env &env, std::string *output, int limit_ms)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0)
        fail("pipe failed");
    pid_t pid = spawn(args, env, fds[1]);
    close(fds[1]);
    output->clear();
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (spent >= limit_ms)
            break;
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, (int)(limit_ms - spent)) <= 0)
            break;
        char buf[4096];
        ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n <= 0)
            break;
        output->append(buf, (size_t)n);
    }
    close(fds[0]);
    return wait_child(pid, 1000);
}

} // namespace

TempDir::TempDir()
{
    char name[] = "/tmp/trv-client-test-XXXXXX";
    if (!mkdtemp(name))
        fail("mkdtemp failed");
    path_ = name;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

Daemon::Daemon(std::string module, Env env, Transport transport)
    : module_(std::move(module)), env_(std::move(env)), transport_(transport)
{
    log_path_ = socket_dir_.path() + "/daemon.log";
    if (transport_ == Transport::Unix)
        address_ = socket_dir_.path();
}

bool Daemon::listening()
{
    if (transport_ == Transport::Unix)
        return accepts_unix(socket_dir_.path() + "/socket.pkcs11");
    std::string logged = logged_address(read_file(log_path_));
    size_t colon = logged.rfind(':');
    int port = colon == std::string::npos ? 0 : atoi(logged.c_str() + colon + 1);
    if (port == 0 || !accepts_tcp(transport_ == Transport::Tcp6 ? AF_INET6 : AF_INET, port))
        return false;
    port_ = port;
    address_ = logged.compare(0, 6, "tls://") == 0 ? logged : "tcp://" + logged;
    return true;
}

/* True once /proc shows every thread of the process stopped. */
static bool is_stopped(pid_t pid)
{
    std::error_code ec;
    for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string stat = read_file(task.path().string() + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T')
            return false;
    }
    return !ec;
}

void Daemon::signal_all(int sig)
{
    if (pid_ < 0)
        return;
    std::string children = read_file("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
    std::vector<pid_t> pids{pid_};
    for (size_t at = 0; at < children.size();) {
        size_t end = children.find(' ', at);
        if (end == std::string::npos)
            end = children.size();
        pid_t child = atoi(children.substr(at, end - at).c_str());
        if (child > 0)
            pids.push_back(child);
        at = end + 1;
    }
    for (pid_t pid : pids)
        kill(pid, sig);
    /* A stop takes effect a moment after kill returns; a thread that runs
     * meanwhile could still answer a call. */
    if (sig != SIGSTOP)
        return;
    for (pid_t pid : pids)
        for (int i = 0; i < 200 && !is_stopped(pid); ++i)
            usleep(5000);
}

Daemon::~Daemon()
{
    stop();
}

void Daemon::start()
{
    int log = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0)
        fail("cannot open the daemon's log");
    Env env = env_;
    /* A TCP daemon picks its port at the first start and keeps it. */
    const char *fresh = transport_ == Transport::Tcp6 ? "tcp://[::1]"
                        : transport_ == Transport::Tls ? "tls://127.0.0.1"
                                                       : "tcp://127.0.0.1";
    env["PKCS11_DAEMON_SOCKET"] = transport_ == Transport::Unix ? address_ : address_.empty() ? fresh : address_;
    pid_ = spawn({TRV_DAEMON_PATH, module_}, env, log);
    close(log);
    int status;
    bool exited = false;
    bool up = eventually(
        [&] {
            exited = waitpid(pid_, &status, WNOHANG) == pid_;
            return exited || listening();
        },
        10000);
    if (exited)
        pid_ = -1;
    if (!up || exited) {
        stop();
        fail("the daemon did not start listening; its log:\n" + this->log());
    }
}

void Daemon::stop()
{
    if (pid_ < 0)
        return;
    kill(pid_, SIGTERM);
    wait_child(pid_, 5000);
    pid_ = -1;
}

std::string Daemon::log() const
{
    std::string text = read_file(log_path_);
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

size_t Daemon::count_in_log(const std::string &text) const
{
    std::string all = read_file(log_path_);
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size()))
        ++n;
    return n;
}

SoftHsmToken::SoftHsmToken(const std::string &label, const std::string &so_pin, const std::string &user_pin)
{
    std::string output;
    int status = run_capture({"/bin/bash", TRV_TOKEN_SCRIPT, dir_.path() + "/store", label, so_pin, user_pin}, {},
                             &output, 60000);
    const std::string key = "SOFTHSM2_CONF=";
    size_t at = output.find(key);
    if (status != 0 || at == std::string::npos)
        fail("softhsm-token.sh failed: " + output);
    conf_ = output.substr(at + key.size());
    conf_ = conf_.substr(0, conf_.find('\n'));
}

CK_FUNCTION_LIST_PTR client()
{
    static CK_FUNCTION_LIST_PTR list = [] {
        void *handle = dlopen(TRV_CLIENT_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            fail(std::string("cannot load the client module: ") + dlerror());
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
        CK_FUNCTION_LIST_PTR l = nullptr;
        if (!get || get(&l) != CKR_OK || !l)
            fail("the client module gives no function list");
        return l;
    }();
    return list;
}

void point_client_at(const char *address)
{
    if (address)
        setenv("PKCS11_DAEMON_SOCKET", address, 1);
    else
        unsetenv("PKCS11_DAEMON_SOCKET");
}

int begin_stderr_capture()
{
    fflush(stderr);
    char name[] = "/tmp/trv-client-stderr-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        fail("mkstemp failed");
    unlink(name);
    int saved = dup(2);
    dup2(fd, 2);
    close(fd);
    return saved;
}

std::string end_stderr_capture(int saved)
{
    fflush(stderr);
    std::string text;
    lseek(2, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(2, buf, sizeof(buf))) > 0)
        text.append(buf, (size_t)n);
    dup2(saved, 2);
    close(saved);
    return text;
}

std::string read_file(const std::string &path)
{
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        text.append(buf, (size_t)n);
    close(fd);
    return text;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

void sleep_ms(int ms)
{
    timespec t{ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) < 0 && errno == EINTR) {
    }
}

int run_app(const std::vector<std::string> &args, std::string *output, int limit_ms)
{
    std::vector<std::string> argv = {TRV_CLIENT_APP_PATH, TRV_CLIENT_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_capture(argv, {}, output, limit_ms);
}

} // namespace client_rig
