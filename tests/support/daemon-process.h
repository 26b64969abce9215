/*
 * Runs the daemon as a child process for a test: its own working directory,
 * an environment made for the test, standard output and standard error
 * kept in files there (from the first start on, across restarts), and
 * every wait bounded so that a daemon that hangs fails the test instead of
 * stopping the suite.  Each start makes a process group of its own, so that
 * the end of the object kills the daemon and every worker it started.
 */
#ifndef TRV_DAEMON_PROCESS_H
#define TRV_DAEMON_PROCESS_H

#include "support-programs.h"

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace trv_test {

/* The daemon built with the tests. */
const char *default_daemon_program();

class DaemonProcess {
public:
    /* Output files go into `dir`, which is also the daemon's working
     * directory.  `program` is the daemon, or a program that runs it
     * (valgrind, which gets the daemon's path among the arguments). */
    explicit DaemonProcess(std::string dir, std::string program = default_daemon_program());
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess &) = delete;
    DaemonProcess &operator=(const DaemonProcess &) = delete;

    /* Starts the program with `args` after its name.  The environment is
     * this process's without PKCS11_DAEMON_SOCKET and TRV_TESTMOD_* (an
     * earlier run's settings must not leak in), plus `env`. */
    bool start(const std::vector<std::string> &args, const Env &env);
    /* Before the first start: both streams into the one file `path`, as an
     * operator's log would have them (stdout_text() then reads it). */
    void log_to(const std::string &path) { out_path_ = err_path_ = path; }
    /* Before a start: inherited variables starting with `prefix` are kept
     * from the daemon too. */
    void drop_inherited(const std::string &prefix) { dropped_.push_back(prefix); }

    /* The address of "Listening on: <address>", once the daemon of the
     * latest start has written it. */
    std::optional<std::string> wait_listening(int timeout_ms = 5000);
    /* True once standard output holds `text`. */
    bool wait_stdout(const std::string &text, int timeout_ms = 3000);
    /* True once standard output holds `text` at least `count` times. */
    bool wait_stdout_count(const std::string &text, size_t count, int timeout_ms = 3000);
    /* The exit status (128 + signal for a signal) once the process ends
     * (at once when it has ended). */
    std::optional<int> wait_exit(int timeout_ms = 5000);
    /* Sends `sig` and waits for the exit. */
    std::optional<int> stop(int sig, int timeout_ms = 5000);

    std::string stdout_text() const;
    std::string stderr_text() const;
    /* The end of both, for a failure's message. */
    std::string log_tail(size_t max_bytes = 4000) const;
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const std::string &dir() const { return dir_; }

private:
    /* True once the process has ended (its status kept). */
    bool reaped();

    std::string dir_;
    std::string program_;
    std::string out_path_;
    std::string err_path_;
    std::vector<std::string> dropped_{"PKCS11_DAEMON_SOCKET=", "TRV_TESTMOD_"};
    /* Kills and reaps what is left of each start's process group. */
    void end_groups();

    bool started_ = false;
    std::vector<pid_t> groups_;
    size_t output_at_start_ = 0;
    pid_t pid_ = -1;
    std::optional<int> exit_status_;
};

/* PKCS11_DAEMON_SOCKET for a client module, from the address the daemon
 * logged: tcp:// and the address, a tls:// address as it is, or the
 * directory of its socket file. */
std::string client_address_of(const std::string &listening);

/* A TCP port on 127.0.0.1 that was free a moment ago. */
int free_tcp_port();

} // namespace trv_test

#endif
