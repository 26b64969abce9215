/*
 * Launches a daemon through the test support library, finds out where it listens, reads its
 * memory, thread and CPU figures from /proc, and shuts it down. The constructor blocks until the
 * daemon has reported its address or start-up has failed. A port the daemon chose itself is then
 * stored in the endpoint, so client_address is of use to clients only once construction is
 * complete.
 */
#include "bench-daemon.h"

#include "bench-pkcs11.h"
#include "daemon-process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <libgen.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace trv_bench {

namespace {

// dirname may change its argument and return a pointer into it, hence the copy; the result becomes
// a string of its own before the copy goes away.
std::string directory_of(const std::string &path)
{
    std::string copy = path;
    return dirname(copy.data());
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The names passed in start with a newline and end with a colon, so they match a whole label at
// the start of a line. atol skips the blanks and stops at the unit; a missing field gives 0.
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
        // Skips the ')' and the blank after it, so the first word read is field 3, where the
        // loop's count starts.
        std::istringstream in(stat.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && in >> field; ++i) {
            if (i == 14)
                utime = std::stoull(field);
            else if (i == 15)
                stime = std::stoull(field);
        }
        // Both fields are in clock ticks: at 100 ticks a second, 250 + 50 make 3 s.
        s.cpu_s = (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
    }
    return s;
}

DaemonProcess::DaemonProcess(const std::string &daemon_path, const std::string &module_path, Endpoint where,
                             const std::string &log_path, const std::vector<std::string> &extra_env)
    : where_(std::move(where)), log_path_(log_path),
      process_(std::make_unique<trv_test::DaemonProcess>(directory_of(log_path),
                                                         std::filesystem::absolute(daemon_path).string()))
{
    trv_test::Env env;
    // Splits at the first '=', so a value may hold more of them: "A=b=c" sets A to "b=c".
    for (const std::string &entry : extra_env)
        env[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
    // Set after the loop, so it replaces any PKCS11_DAEMON_SOCKET in extra_env.
    env["PKCS11_DAEMON_SOCKET"] = where_.kind == SocketKind::Tcp ? client_address() : directory_of(where_.path);
    /* A preload of the benchmark's (the allocation counter) reaches a
     * daemon only when it is meant for it. */
    process_->drop_inherited("LD_PRELOAD=");
    process_->log_to(log_path_);
    /* The daemon runs in the log's directory: paths given relative to
     * ours are made absolute. */
    if (!process_->start({std::filesystem::absolute(module_path).string()}, env))
        throw SetupError("cannot start " + daemon_path + ": " + strerror(errno));
    /* The daemon writes its log in blocks, flushed every 200 ms. */
    std::optional<std::string> logged = process_->wait_listening(10000);
    if (!logged) {
        // Must be asked before stop(), after which both cases would look alike. The destructor
        // does not run when a constructor throws, so the stop is made here.
        bool ended = !process_->running() || process_->wait_exit(0);
        stop();
        throw SetupError(std::string(ended ? "the daemon ended at start-up" : "the daemon did not report its "
                                                                             "address within 10 s") +
                         "; see " + log_path_);
    }
    if (where_.kind == SocketKind::Tcp)
        where_.port = (uint16_t)atoi(logged->c_str() + logged->rfind(':') + 1);
}

DaemonProcess::~DaemonProcess()
{
    stop();
}

pid_t DaemonProcess::pid() const
{
    return process_->pid();
}

// SIGKILL follows only when the SIGTERM stop reports failure; a process that has already ended
// gets neither.
void DaemonProcess::stop()
{
    /* A clean shutdown, however long the daemon takes over it. */
    if (process_->running() && !process_->stop(SIGTERM, 600000))
        process_->stop(SIGKILL);
}

std::string DaemonProcess::client_address() const
{
    // A Unix socket is named to clients by its directory, not by the socket's own path.
    if (where_.kind == SocketKind::Tcp)
        return (where_.tls ? "tls://127.0.0.1:" : "tcp://127.0.0.1:") + std::to_string(where_.port);
    return directory_of(where_.path);
}

} // namespace trv_bench
