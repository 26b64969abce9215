/*
 * Launches the daemon, then follows it through its output files and waitpid. start() records the
 * child in pid_ and its process group in groups_, and the waiting methods poll until what they
 * look for shows up or the time is over. Between start and destruction an exit is noticed only in
 * reaped(), which clears pid_ and keeps the status, so running() stays true until a wait that
 * calls it has run.
 */
#include "daemon-process.h"

#include "support-files.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace trv_test {

const char *default_daemon_program()
{
    return TRV_DAEMON_PATH;
}

DaemonProcess::DaemonProcess(std::string dir, std::string program)
    : dir_(std::move(dir)), program_(std::move(program)), out_path_(dir_ + "/daemon.stdout"),
      err_path_(dir_ + "/daemon.stderr")
{
}

DaemonProcess::~DaemonProcess()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    end_groups();
}

void DaemonProcess::end_groups()
{
    /* Only while a child of this process is in the group: a group id whose
     * processes are all gone may be another's by now.  Workers whose daemon
     * has ended are children here (the test process is their subreaper). */
    for (pid_t group : groups_) {
        // A result of 0 means children that still run, a pid means one was just reaped, and -1
        // with ECHILD means none is left. Each call reaps at most one, so repeating it drains the
        // group.
        auto ours = [group] {
            int status;
            pid_t r = waitpid(-group, &status, WNOHANG);
            return r != -1 || errno != ECHILD;
        };
        if (ours()) {
            kill(-group, SIGKILL);
            eventually([&] { return !ours(); }, 5000, 1);
        }
    }
    groups_.clear();
}

bool DaemonProcess::start(const std::vector<std::string> &args, const Env &env)
{
    /* The first start empties the files: a log of an earlier run must not
     * pass for this daemon's. */
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (started_ ? O_APPEND : O_TRUNC);
    // Lets wait_listening() skip what earlier starts wrote: with 300 bytes in the file, its search
    // begins at byte 300.
    output_at_start_ = started_ ? stdout_text().size() : 0;
    int out = open(out_path_.c_str(), flags, 0644);
    // A shared file is duplicated, not opened again: two opens without O_APPEND would have
    // separate offsets and overwrite each other's output.
    int err = err_path_ == out_path_ ? fcntl(out, F_DUPFD_CLOEXEC, 0) : open(err_path_.c_str(), flags, 0644);
    ChildLaunch launch;
    launch.argv = {program_};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.env = environment_with(env, dropped_);
    launch.dir = dir_;
    launch.out_fd = out;
    launch.err_fd = err;
    launch.own_group = true;
    pid_t pid = out >= 0 && err >= 0 ? start_child(launch) : -1;
    if (out >= 0)
        close(out);
    if (err >= 0)
        close(err);
    if (pid < 0)
        return false;
    started_ = true;
    pid_ = pid;
    groups_.push_back(pid);
    // wait_exit() must not return the previous run's status for this one.
    exit_status_.reset();
    return true;
}

std::optional<std::string> DaemonProcess::wait_listening(int timeout_ms)
{
    static const std::string marker = "Listening on: ";
    std::optional<std::string> address;
    eventually(
        [&] {
            std::string out = stdout_text();
            size_t at = out.find(marker, output_at_start_);
            // Without the newline the address may be half written, so the wait goes on. For
            // "Listening on: /tmp/t/socket.pkcs11" at 0, the marker takes 14 characters and end is
            // 34, which leaves 20 for the address.
            size_t end = at == std::string::npos ? at : out.find('\n', at);
            if (end != std::string::npos)
                address = out.substr(at + marker.size(), end - at - marker.size());
            return address || reaped();
        },
        timeout_ms);
    return address;
}

bool DaemonProcess::wait_stdout(const std::string &text, int timeout_ms)
{
    return wait_stdout_count(text, 1, timeout_ms);
}

bool DaemonProcess::wait_stdout_count(const std::string &text, size_t count, int timeout_ms)
{
    // Counts over the whole file, so after a restart the text of earlier starts counts too.
    return eventually([&] { return count_of(stdout_text(), text) >= count; }, timeout_ms);
}

bool DaemonProcess::reaped()
{
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) != pid_)
        return pid_ <= 0;
    pid_ = -1;
    // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 137.
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

std::optional<int> DaemonProcess::wait_exit(int timeout_ms)
{
    if (pid_ <= 0)
        return exit_status_;
    if (!eventually([&] { return reaped(); }, timeout_ms, 2))
        return std::nullopt;
    return exit_status_;
}

// Returns nothing when the exit was already collected, unlike wait_exit(). It also returns nothing
// on a timeout, but then pid_ stays set and the destructor still kills the process.
std::optional<int> DaemonProcess::stop(int sig, int timeout_ms)
{
    if (pid_ <= 0)
        return std::nullopt;
    kill(pid_, sig);
    return wait_exit(timeout_ms);
}

std::string DaemonProcess::stdout_text() const
{
    return read_text(out_path_);
}

std::string DaemonProcess::stderr_text() const
{
    return read_text(err_path_);
}

std::string DaemonProcess::log_tail(size_t max_bytes) const
{
    if (err_path_ == out_path_)
        return tail_of(stdout_text(), max_bytes);
    return tail_of(stdout_text() + "\n--- standard error ---\n" + stderr_text(), max_bytes);
}

std::string client_address_of(const std::string &listening)
{
    const std::string file = "/socket.pkcs11";
    if (!listening.empty() && listening[0] == '/') {
        size_t at = listening.rfind(file);
        // "/tmp/t/socket.pkcs11" gives "/tmp/t"; a path with another ending is returned unchanged.
        return at != std::string::npos && at + file.size() == listening.size() ? listening.substr(0, at) : listening;
    }
    if (listening.rfind("tls://", 0) == 0)
        return listening;
    return "tcp://" + listening;
}

int free_tcp_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    int port = -1;
    // The zeroed sin_port lets the kernel choose a port, and getsockname() reads back which one.
    if (bind(fd, (sockaddr *)&sa, sizeof sa) == 0 && getsockname(fd, (sockaddr *)&sa, &len) == 0)
        port = ntohs(sa.sin_port);
    close(fd);
    return port;
}

} // namespace trv_test
