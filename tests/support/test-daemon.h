/*
 * The reliability tests' rig: the daemon as a child process on either of
 * the two modules the tests run against (the project's test module, or
 * SoftHSM2 on a token store of the rig's own), a view of the daemon's
 * descriptors, threads and resident memory through /proc, and waits on its
 * log.  Every wait is bounded; a step that cannot be done throws
 * std::runtime_error with the reason, so a test fails instead of hanging.
 */
#ifndef TRV_RELIABILITY_RIG_H
#define TRV_RELIABILITY_RIG_H

#include "daemon-process.h"
#include "process-fixture.h"
#include "softhsm-token.h"
#include "support-files.h"
#include "trv-wire.h"

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <vector>

namespace trv_reliability {

enum class Backend { TestModule, SoftHsm };

std::string backend_name(Backend backend);
/* For gtest's parameter names. */
std::ostream &operator<<(std::ostream &out, Backend backend);

/* What /proc says of a process; -1 where it could not be read. */
struct ProcessStats {
    int descriptors = -1;
    int threads = -1;
    long rss_kb = -1;
};
ProcessStats process_stats(pid_t pid);
std::ostream &operator<<(std::ostream &out, const ProcessStats &stats);

/* Whether this build runs under a sanitizer, whose own memory use and
 * speed make figures of memory meaningless. */
constexpr bool kSanitized =
#ifdef TRV_RELIABILITY_SANITIZED
    true;
#else
    false;
#endif

/* The user PIN of the rig's SoftHSM2 token.  The token lives in the rig's
 * temporary directory and is thrown away with it. */
extern const char kUserPin[];

class Rig {
  public:
    explicit Rig(Backend backend);
    ~Rig();
    Rig(const Rig &) = delete;
    Rig &operator=(const Rig &) = delete;

    /* Starts the daemon and waits until it listens.  `env` is added to the
     * daemon's environment (TRV_TESTMOD_* for the test module);
     * PKCS11_DAEMON_SOCKET in it selects the address, else 127.0.0.1 on a
     * port the system chooses.  `before_module` goes on the command line
     * before the module's path: a program that runs the daemon (valgrind,
     * `program`) takes its options and the daemon's path there. */
    void start(std::map<std::string, std::string> env = {}, const std::vector<std::string> &before_module = {},
               const std::string &program = trv_test::default_daemon_program());

    /* A connection that has sent its application identifier. */
    trv_wire::Connection connect(uint64_t appid = 1);

    /* SIGTERM, then the exit status (128 + signal for a signal); -1 when
     * it did not end within the limit. */
    int stop(int timeout_ms = 10000);

    Backend backend() const { return backend_; }
    const std::string &address() const { return address_; }
    const std::string &dir() const { return dir_.path(); }
    pid_t pid() const { return daemon_ ? daemon_->pid() : -1; }
    bool running() const { return daemon_ && daemon_->running(); }
    ProcessStats stats() const { return process_stats(pid()); }

    std::string log() const;
    /* What the daemon wrote to standard error. */
    std::string errors() const;
    /* How often `text` occurs in the daemon's standard output. */
    size_t log_count(const std::string &text) const;
    /* Waits until `text` occurs at least `count` times. */
    bool wait_log_count(const std::string &text, size_t count, int timeout_ms = 3000) const;
    /* The end of the daemon's output, for failure messages. */
    std::string log_tail(size_t max_bytes = 3000) const;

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

  private:
    void create_softhsm_token(std::map<std::string, std::string> &env);
    void serve_one_and_close();

    Backend backend_;
    trv_test::TempDir dir_;
    std::unique_ptr<trv_test::SoftHsmToken> token_;
    std::unique_ptr<trv_test::DaemonProcess> daemon_;
    std::string address_;
};

} // namespace trv_reliability

#endif /* TRV_RELIABILITY_RIG_H */
