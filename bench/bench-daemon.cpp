#include "bench-daemon.h"

#include "bench-pkcs11.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <libgen.h>
#include <sys/prctl.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace trv_bench {

namespace {

/* The environment of the benchmark without the variables that would steer
 * the daemon elsewhere, then the daemon's own address and `extra`. */
std::vector<std::string> daemon_environment(const std::string &address, const std::vector<std::string> &extra)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        if (!strncmp(*e, "PKCS11_DAEMON_SOCKET=", 21) || !strncmp(*e, "LD_PRELOAD=", 11))
            continue;
        env.emplace_back(*e);
    }
    env.push_back("PKCS11_DAEMON_SOCKET=" + address);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::vector<char *> pointers(std::vector<std::string> &items)
{
    std::vector<char *> p;
    for (std::string &s : items)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

std::string directory_of(const std::string &path)
{
    std::string copy = path;
    return dirname(copy.data());
}

/* The port from the line "Listening on: 127.0.0.1:PORT", or 0. */
uint16_t port_in_log(const std::string &log)
{
    const std::string marker = "Listening on: 127.0.0.1:";
    size_t at = log.find(marker);
    if (at == std::string::npos)
        return 0;
    return (uint16_t)atoi(log.c_str() + at + marker.size());
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

/*
 * The daemon's main process keeps its own program's file open to start
 * workers from, and hands each worker its channel as descriptor 3: started
 * with 3 free, it takes 3 for its program and no worker starts.  So the
 * daemon starts with /dev/null there, until it keeps the two apart itself.
 */
constexpr int kWorkerChannelFd = 3;

/* /dev/null on a descriptor above 3, closed on exec: the child puts it on
 * 3 with dup2, which clears that flag. */
int hold_descriptor()
{
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fd > kWorkerChannelFd)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, kWorkerChannelFd + 1);
    close(fd);
    return moved;
}

long status_field_kb(const std::string &status, const char *name)
{
    size_t at = status.find(name);
    return at == std::string::npos ? 0 : atol(status.c_str() + at + strlen(name));
}

} // namespace

ProcStats read_proc_stats(pid_t pid)
{
    ProcStats s;
    std::string dir = "/proc/" + std::to_string(pid);
    std::string status = read_file(dir + "/status");
    s.rss_kb = status_field_kb(status, "\nVmRSS:");
    s.hwm_kb = status_field_kb(status, "\nVmHWM:");
    s.threads = status_field_kb(status, "\nThreads:");
    /* Fields 14 and 15 of stat, counted after the command's closing ')'
     * (the command itself may hold blanks). */
    std::string stat = read_file(dir + "/stat");
    size_t close = stat.rfind(')');
    if (close != std::string::npos) {
        std::istringstream in(stat.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && in >> field; ++i) {
            if (i == 14)
                utime = std::stoull(field);
            else if (i == 15)
                stime = std::stoull(field);
        }
        s.cpu_s = (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
    }
    return s;
}

DaemonProcess::DaemonProcess(const std::string &daemon_path, const std::string &module_path, Endpoint where,
                             const std::string &log_path, const std::vector<std::string> &extra_env)
    : where_(std::move(where)), log_path_(log_path)
{
    std::string address = where_.kind == SocketKind::Tcp ? "tcp://127.0.0.1:" + std::to_string(where_.port)
                                                          : directory_of(where_.path);
    std::vector<std::string> env = daemon_environment(address, extra_env);
    std::vector<std::string> args = {daemon_path, module_path};
    std::vector<char *> argv = pointers(args);
    std::vector<char *> envp = pointers(env);

    /* Everything the child needs is built before the fork: between fork
     * and exec a threaded parent's child may only make plain system calls.
     * The log is emptied here too, before the wait below reads it: a log
     * left by an earlier run must not pass for this daemon's. */
    int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log_fd < 0)
        throw SetupError("cannot create " + log_path + ": " + strerror(errno));
    int hold_fd = hold_descriptor();
    if (hold_fd < 0) {
        close(log_fd);
        throw SetupError(std::string("cannot open /dev/null: ") + strerror(errno));
    }
    pid_ = fork();
    if (pid_ < 0) {
        close(log_fd);
        close(hold_fd);
        throw SetupError("cannot start " + daemon_path + ": " + strerror(errno));
    }
    if (pid_ == 0) {
        /* A benchmark that dies must not leave its daemons behind. */
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (dup2(log_fd, 1) < 0 || dup2(log_fd, 2) < 0)
            _exit(127);
        if (dup2(hold_fd, kWorkerChannelFd) < 0)
            _exit(127);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(log_fd);
    close(hold_fd);
    try {
        wait_until_listening();
    } catch (...) {
        stop();
        throw;
    }
}

void DaemonProcess::wait_until_listening()
{
    /* The daemon writes its log in blocks, flushed every 200 ms. */
    for (int tries = 0; tries < 200; ++tries) {
        std::string log = read_file(log_path_);
        if (log.find("Listening on: ") != std::string::npos) {
            if (where_.kind == SocketKind::Tcp)
                where_.port = port_in_log(log);
            if (where_.kind == SocketKind::Unix || where_.port != 0)
                return;
        }
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw SetupError("the daemon ended at start-up; see " + log_path_);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw SetupError("the daemon did not report its address within 10 s; see " + log_path_);
}

DaemonProcess::~DaemonProcess()
{
    stop();
}

void DaemonProcess::stop()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

std::string DaemonProcess::client_address() const
{
    if (where_.kind == SocketKind::Tcp)
        return "tcp://127.0.0.1:" + std::to_string(where_.port);
    return directory_of(where_.path);
}

} // namespace trv_bench
