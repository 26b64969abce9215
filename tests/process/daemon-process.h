/*
 * Runs the daemon as a child process for a test: its own working directory,
 * an environment made for the test, standard output and standard error
 * captured in files, and every wait bounded so that a daemon that hangs
 * fails the test instead of stopping the suite.
 */
#ifndef TRV_DAEMON_PROCESS_H
#define TRV_DAEMON_PROCESS_H

#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace trv_process {

class DaemonProcess {
  public:
    /* Output files go into `dir`, which is also the daemon's working directory. */
    explicit DaemonProcess(std::string dir);
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess &) = delete;
    DaemonProcess &operator=(const DaemonProcess &) = delete;

    /* Starts the daemon with `args` after the program name.  The environment
     * is this process's without PKCS11_DAEMON_SOCKET and TRV_TESTMOD_*,
     * plus `env`. */
    bool start(const std::vector<std::string> &args, const std::map<std::string, std::string> &env);

    /* The address of "Listening on: <address>", once it is there. */
    std::optional<std::string> wait_listening(int timeout_ms = 5000);
    /* True once standard output holds `text`. */
    bool wait_stdout(const std::string &text, int timeout_ms = 3000);
    /* The exit status (128 + signal for a signal) once the process ends. */
    std::optional<int> wait_exit(int timeout_ms = 5000);
    /* Sends `sig` and waits for the exit. */
    std::optional<int> stop(int sig, int timeout_ms = 5000);

    std::string stdout_text() const;
    std::string stderr_text() const;
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

  private:
    std::string dir_;
    std::string out_path_;
    std::string err_path_;
    pid_t pid_ = -1;
};

} // namespace trv_process

#endif
