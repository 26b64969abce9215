/*
 * Runs a daemon process, loads the client module into the test process and captures standard
 * error, so that tests can drive one against the other. Daemon::start() launches the process,
 * waits until it listens and, on TCP or TLS, learns the address that later starts reuse. Tests
 * hand that address on with point_client_at(), which changes the environment of the whole test
 * process, before they initialise the client. signal_all() and cpu_seconds() cover the daemon and
 * its workers, whose state and CPU time come from /proc.
 */
#include "client-rig.h"

#include <dlfcn.h>
#include <filesystem>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <stdlib.h>
#include <unistd.h>

namespace client_rig {

namespace {

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what);
}

} // namespace

Daemon::Daemon(std::string module, Env env, Transport transport)
    : module_(std::move(module)), env_(std::move(env)), transport_(transport)
{
    // The other transports leave the address empty until start() has learnt the port.
    if (transport_ == Transport::Unix)
        address_ = socket_dir_.path();
}

/* True once /proc shows every thread of the process stopped. */
static bool is_stopped(pid_t pid)
{
    std::error_code ec;
    for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string stat = read_text(task.path().string() + "/stat");
        // The command name may itself hold parentheses, so the last one ends it: in "7 (a) b) T 1"
        // the state is two characters further on.
        size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T')
            return false;
    }
    return !ec;
}

void Daemon::signal_all(int sig)
{
    if (sig == SIGCONT) {
        for (pid_t pid : stopped_)
            kill(pid, SIGCONT);
        // Once continued they are forgotten, so a second SIGCONT without a new SIGSTOP reaches no
        // process.
        stopped_.clear();
        return;
    }
    if (!process_ || !process_->running())
        return;
    std::vector<pid_t> pids{process_->pid()};
    for (pid_t worker : trv_test::child_processes(process_->pid()))
        pids.push_back(worker);
    for (pid_t pid : pids)
        kill(pid, sig);
    /* A stop takes effect a moment after kill returns; a thread that runs
     * meanwhile could still answer a call. */
    if (sig != SIGSTOP)
        return;
    stopped_.insert(stopped_.end(), pids.begin(), pids.end());
    // Waits at most 200 times 5 ms, about a second, for each process and then goes on regardless.
    // A process that has exited does not count as stopped and uses up its whole wait.
    for (pid_t pid : pids)
        for (int i = 0; i < 200 && !is_stopped(pid); ++i)
            usleep(5000);
}

double process_cpu_seconds(pid_t pid)
{
    /* utime and stime, fields 14 and 15 of stat, after the command's
     * closing parenthesis. */
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    // The remaining text begins at field 3, the state, so the count below starts at 3.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14)
            ticks += std::stoull(field);
    // At 100 ticks a second, for example, 250 ticks are 2.5 s.
    return (double)ticks / (double)sysconf(_SC_CLK_TCK);
}

double Daemon::cpu_seconds() const
{
    if (!process_ || !process_->running())
        return 0;
    double total = process_cpu_seconds(process_->pid());
    // A worker that has exited drops out of the sum, so two readings compare well only while the
    // same workers live.
    for (pid_t worker : trv_test::child_processes(process_->pid()))
        total += process_cpu_seconds(worker);
    return total;
}

Daemon::~Daemon()
{
    stop();
}

void Daemon::start()
{
    if (!process_)
        process_ = std::make_unique<trv_test::DaemonProcess>(socket_dir_.path());
    Env env = env_;
    /* A TCP daemon picks its port at the first start and keeps it. */
    const char *fresh = transport_ == Transport::Tcp6 ? "tcp://[::1]"
                        : transport_ == Transport::Tls ? "tls://127.0.0.1"
                                                       : "tcp://127.0.0.1";
    // This replaces any address in the given environment. A restart asks for the recorded address,
    // port included, so a client pointed at it can connect again.
    env["PKCS11_DAEMON_SOCKET"] = transport_ == Transport::Unix ? address_ : address_.empty() ? fresh : address_;
    if (!process_->start({module_}, env))
        fail("cannot start the daemon");
    std::optional<std::string> logged = process_->wait_listening(10000);
    if (!logged) {
        std::string why = log();
        stop();
        fail("the daemon did not start listening; its log:\n" + why);
    }
    if (transport_ == Transport::Unix)
        return;
    // An IPv6 address has colons of its own; the last one precedes the port, so "[::1]:4711" gives
    // 4711.
    size_t colon = logged->rfind(':');
    port_ = colon == std::string::npos ? 0 : atoi(logged->c_str() + colon + 1);
    address_ = logged->compare(0, 6, "tls://") == 0 ? *logged : "tcp://" + *logged;
}

void Daemon::stop()
{
    // A process held by SIGSTOP does not act on SIGTERM until it is continued, but SIGKILL ends it
    // even then.
    if (process_ && process_->running() && !process_->stop(SIGTERM, 5000))
        process_->stop(SIGKILL, 5000);
}

std::string Daemon::log() const
{
    return process_ ? process_->log_tail(4000) : std::string();
}

size_t Daemon::count_in_log(const std::string &text) const
{
    if (!process_)
        return 0;
    return trv_test::count_of(process_->stdout_text(), text) + trv_test::count_of(process_->stderr_text(), text);
}

CK_FUNCTION_LIST_PTR client()
{
    // If loading throws, the static stays uninitialised and the next call tries again. After a
    // success the handle is never closed, so the list's function pointers stay valid.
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
    // Text buffered earlier must reach the real standard error, not the capture.
    fflush(stderr);
    char name[] = "/tmp/trv-client-stderr-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        fail("mkstemp failed");
    // The file has no name from here on and lives only as long as a descriptor refers to it.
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
    // Writing left the file offset at the end, so reading must first go back to the start.
    lseek(2, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(2, buf, sizeof(buf))) > 0)
        text.append(buf, (size_t)n);
    dup2(saved, 2);
    close(saved);
    return text;
}

int run_app(const std::vector<std::string> &args, std::string *output, int limit_ms)
{
    std::vector<std::string> argv = {TRV_CLIENT_APP_PATH, TRV_CLIENT_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return trv_test::run_program(argv, {}, output, limit_ms, trv_test::Output::StdoutAndStderr);
}

} // namespace client_rig
