/*
 * The daemon a test runs against, as every suite starts it: a child process
 * on a module (the project's test module, SoftHSM2 on a token store of its
 * own, or any other), in a directory of its own or one the test gives,
 * listening on the transport the test asks for (a Unix-domain socket, TCP
 * on 127.0.0.1 or ::1, or TLS with certificates made for the run), and
 * reached through the wire client.  A restart listens at the same address.
 *
 * Every wait is bounded; a step that cannot be done throws
 * std::runtime_error with the reason and the end of the daemon's log, so a
 * test fails instead of hanging.
 */
#ifndef TRV_TEST_DAEMON_H
#define TRV_TEST_DAEMON_H

#include "daemon-process.h"
#include "proc-view.h"
#include "softhsm-token.h"
#include "support-files.h"
#include "test-pki.h"
#include "trv-wire.h"

#include <csignal>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <vector>

namespace trv_test {

/* The two modules the suites run against. */
enum class Module { TestModule, SoftHsm };
/* Its name, for gtest's parameter names. */
std::ostream &operator<<(std::ostream &out, Module module);
/* Where the module is. */
std::string module_path(Module module);

/* Where the daemon listens.  Default leaves it to PKCS11_DAEMON_SOCKET in
 * the daemon's environment, else to the daemon's own default (127.0.0.1 on
 * a port the system chooses); Tcp, Tcp6 and Tls take a port the system
 * chooses at the first start; Unix a socket in the daemon's directory. */
enum class Transport { Default, Unix, Tcp, Tcp6, Tls };

/* The lines of the test module's record of calls in the file `path`
 * (TRV_TESTMOD_RECORD). */
std::vector<std::string> record_lines(const std::string &path);
/* Its lines of one function ("C_Sign"). */
std::vector<std::string> record_of(const std::string &path, const std::string &function);
/* Waits until it has at least `count` lines of `function`. */
bool wait_record(const std::string &path, const std::string &function, size_t count, int timeout_ms = 3000);

class TestDaemon {
public:
    /* The daemon on `module`, with `env` added to its environment.  Its
     * files go into `dir`, or into a temporary directory of its own when
     * `dir` is empty.  On SoftHSM2 a token store is made in that
     * directory at the first start (see use_token). */
    explicit TestDaemon(Module module = Module::TestModule, Env env = {}, Transport transport = Transport::Default,
                        const std::string &dir = "");
    /* The same on the module at `module_path`, with no token store of its
     * own unless use_token asks for one. */
    TestDaemon(std::string module_path, Env env = {}, Transport transport = Transport::Default,
               const std::string &dir = "");
    ~TestDaemon();
    TestDaemon(const TestDaemon &) = delete;
    TestDaemon &operator=(const TestDaemon &) = delete;

    /* Before the first start: a SoftHSM2 token store with these settings
     * in the daemon's directory, SOFTHSM2_CONF in its environment (the
     * default on SoftHSM2, with TokenSettings' defaults). */
    void use_token(const TokenSettings &settings);
    /* Before the first start: the test module records its calls in
     * record_path() (TRV_TESTMOD_RECORD). */
    void record_calls();
    /* Before a start: `program` runs the daemon (valgrind), with
     * `before_module` (its options and the daemon's path) on the command
     * line before the module's path. */
    void run_under(const std::string &program, const std::vector<std::string> &before_module);
    /* The daemon's environment, for changes before a start. */
    Env &env() { return env_; }

    /* Starts the daemon on its module, `extra` laid over its environment
     * for this start, and waits up to `timeout_ms` until it listens. */
    void start(const Env &extra = {}, int timeout_ms = 20000);
    /* Starts the program with `args` (no module unless among them) and the
     * daemon's environment plus `extra`, without waiting; false when it
     * could not be started. */
    bool spawn(const std::vector<std::string> &args, const Env &extra = {});
    /* Sends `sig` and waits for the exit: its status (0 for a clean
     * shutdown, 128 + signal for a signal), or -1 when it was not running
     * or had to be killed. */
    int stop(int sig = SIGTERM, int timeout_ms = 10000);
    /* After spawn: the address of "Listening on: <address>", once the
     * daemon has written it (address() then gives it too). */
    std::optional<std::string> wait_listening(int timeout_ms = 5000);
    /* The exit status once the daemon ends (see DaemonProcess::wait_exit). */
    std::optional<int> wait_exit(int timeout_ms = 5000);

    /* Connects `c` and sends `appid` (inside TLS on Transport::Tls); false
     * with the reason in c.error(). */
    bool open(trv_wire::Connection &c, uint64_t appid = 1);
    /* A connection that has sent its application identifier. */
    trv_wire::Connection connect(uint64_t appid = 1);
    /* On Transport::Tls without PKCS11_DAEMON_TLS_CERT in the daemon's
     * environment, the certificates made for the run in its directory, and
     * the wire client's TLS side with the client's; null otherwise. */
    const trv_test_pki::Pki *pki() const { return pki_.get(); }
    trv_wire::TlsClient *tls_client() { return tls_.get(); }

    /* The address the daemon logged ("127.0.0.1:port", "tls://...", a
     * socket's path). */
    const std::string &address() const { return address_; }
    /* The value of PKCS11_DAEMON_SOCKET that reaches it. */
    std::string client_address() const;
    /* The port it listens on (TCP and TLS). */
    int port() const { return port_; }
    const std::string &dir() const { return dir_; }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    /* The token store (SoftHSM2 only, after the first start). */
    const SoftHsmToken *token() const { return token_.get(); }

    pid_t pid() const { return process_ ? process_->pid() : -1; }
    bool running() const { return process_ && process_->running(); }
    /* The process, for what this class does not cover. */
    DaemonProcess &process() { return *process_; }

    std::string stdout_text() const;
    std::string stderr_text() const;
    /* The end of both, for failure messages. */
    std::string log_tail(size_t max_bytes = 4000) const;
    /* How often `text` occurs in standard output. */
    size_t stdout_count(const std::string &text) const;
    /* How often `text` occurs in standard output and error together. */
    size_t count_in_log(const std::string &text) const;
    bool wait_stdout(const std::string &text, int timeout_ms = 3000);
    bool wait_stdout_count(const std::string &text, size_t count, int timeout_ms = 3000);

    /* The test module's record of calls (see record_calls and
     * record_lines). */
    std::string record_path() const { return path("record.txt"); }

    /* What /proc shows of the main process. */
    ProcessStats stats() const { return process_stats(pid()); }
    /*
     * The daemon's idle descriptors and threads: after one connection has
     * been served and closed and a second one has made the daemon reap the
     * first, once the counts hold still.
     */
    ProcessStats idle_baseline();
    /* True once, after another served-and-closed connection, the daemon
     * holds no more descriptors and threads than `baseline`; `last` gets
     * what was seen at the end. */
    bool returns_to(const ProcessStats &baseline, int timeout_ms, ProcessStats *last);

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
    void prepare_first_start();
    void serve_one_and_close();
    [[noreturn]] void fail(const std::string &why) const;

    std::string module_;
    bool softhsm_;
    Env env_;
    Transport transport_;
    std::unique_ptr<TempDir> own_dir_;
    std::string dir_;
    std::string program_ = default_daemon_program();
    std::vector<std::string> before_module_;
    std::optional<TokenSettings> token_settings_;
    std::unique_ptr<SoftHsmToken> token_;
    std::unique_ptr<trv_test_pki::Pki> pki_;
    std::unique_ptr<trv_wire::TlsClient> tls_;
    std::unique_ptr<DaemonProcess> process_;
    std::vector<pid_t> stopped_;
    std::string address_;
    int port_ = 0;
    bool prepared_ = false;
};

} // namespace trv_test

#endif
