/*
 * What the client module's tests stand on, beside the test support library
 * (temporary directories, the daemon process, token stores): the daemon on
 * one of the client's transports, the client module loaded into the test
 * process with dlopen, and a capture of standard error.
 *
 * Every wait has a time limit; a failed step throws std::runtime_error with
 * the reason and, where there is one, the end of the daemon's log.
 */
#ifndef TRV_CLIENT_RIG_H
#define TRV_CLIENT_RIG_H

#include "trv-pkcs11.h"

#include "daemon-process.h"
#include "softhsm-token.h"
#include "support-files.h"

#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace client_rig {

using trv_test::Env;
using trv_test::eventually;
using trv_test::read_text;
using trv_test::sleep_ms;
using trv_test::split_lines;
using trv_test::TempDir;

enum class Transport { Unix, Tcp, Tcp6, Tls };

/* The daemon serving one module, on a Unix-domain socket in a directory of
 * its own or on a TCP port that the system picks at the first start (of
 * 127.0.0.1, of ::1, or of 127.0.0.1 with TLS, whose settings come in the
 * environment); a restart listens at the same address. */
class Daemon {
public:
    Daemon(std::string module, Env env, Transport transport = Transport::Unix);
    ~Daemon();
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    void start();
    void stop();
    /* The value of PKCS11_DAEMON_SOCKET that reaches it. */
    const std::string &address() const { return address_; }
    std::string log() const;
    /* How many times `text` occurs in the whole log. */
    size_t count_in_log(const std::string &text) const;
    /* The port it listens on (TCP). */
    int port() const { return port_; }
    /* Sends `sig` to the daemon and to every worker process it started;
     * SIGCONT goes only to those an earlier SIGSTOP stopped.  A process
     * that was never stopped may be in a sanitizer's stop-the-world scan at
     * its exit, whose pending stop a SIGCONT would discard and leave the
     * scan waiting forever. */
    void signal_all(int sig);
    /* The CPU time (user and system) the daemon and its live workers have
     * used so far, in seconds. */
    double cpu_seconds() const;

private:
    std::string module_;
    Env env_;
    Transport transport_;
    std::string address_;
    TempDir socket_dir_;
    std::unique_ptr<trv_test::DaemonProcess> process_;
    std::vector<pid_t> stopped_;
    int port_ = 0;
};

/* A fresh SoftHSM2 token store in a directory of its own; `env()` holds the
 * SOFTHSM2_CONF that the daemon needs. */
class SoftHsmToken {
public:
    SoftHsmToken(const std::string &label, const std::string &so_pin, const std::string &user_pin)
        : token_(dir_.file("store"), trv_test::TokenSettings{label, so_pin, user_pin})
    {
    }
    Env env() const { return token_.env(); }

private:
    TempDir dir_;
    trv_test::SoftHsmToken token_;
};

/* The client module, loaded once for the whole test process. */
CK_FUNCTION_LIST_PTR client();

/* Sets or, for a null value, removes PKCS11_DAEMON_SOCKET. */
void point_client_at(const char *address);

/* The CPU time (user and system) of process `pid` so far, in seconds. */
double process_cpu_seconds(pid_t pid);

/* Runs `body` with file descriptor 2 redirected; returns what it wrote. */
template <typename Body> std::string capture_stderr(Body &&body);
int begin_stderr_capture();
std::string end_stderr_capture(int saved);

template <typename Body> std::string capture_stderr(Body &&body)
{
    int saved = begin_stderr_capture();
    body();
    return end_stderr_capture(saved);
}

/* Runs the helper application (tests/client/client-app.cpp) with `args`
 * and the environment of this process plus `env`; its exit status, or -1
 * when it did not end within the limit.  Its output is in `output`. */
int run_app(const std::vector<std::string> &args, std::string *output, int limit_ms = 20000);

} // namespace client_rig

#endif
