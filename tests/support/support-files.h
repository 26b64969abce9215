/*
 * The test support library: what every suite and the benchmark stand on.
 *
 *   support-files.h     a temporary directory, text files, bounded waits
 *   support-programs.h  a child's environment, a program run to its end
 *   proc-view.h         what /proc shows of a process
 *   daemon-process.h    the daemon as a child process
 *   test-daemon.h       the daemon a test runs against, on a module and a
 *                       transport (daemon-fixture.h: its GoogleTest fixture)
 *   descendants.h       the processes a test leaves behind
 *   softhsm-token.h     a SoftHSM2 token store of a test's own
 *   direct-module.h     a PKCS #11 module loaded into the test process
 *   trv-wire.h          the wire client, with the hex and byte helpers
 */
#ifndef TRV_SUPPORT_FILES_H
#define TRV_SUPPORT_FILES_H

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace trv_test {

/* A fresh directory under $TMPDIR (or /tmp), removed with all it holds.
 * Throws std::runtime_error when none can be made. */
class TempDir {
public:
    explicit TempDir(const std::string &prefix = "trv-test");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    /* A name inside it. */
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

/* The whole file; empty when it cannot be read. */
std::string read_text(const std::string &path);
std::vector<std::string> split_lines(const std::string &text);
/* How often `what` occurs in `text`, not overlapping. */
size_t count_of(const std::string &text, const std::string &what);
/* The last `max_bytes` of `text`. */
std::string tail_of(const std::string &text, size_t max_bytes);

void sleep_ms(int ms);

/* Waits up to `timeout_ms` for `done()` to hold, looking every `step_ms`. */
template <typename Cond> bool eventually(Cond &&done, int timeout_ms = 5000, int step_ms = 5)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
    }
}

} // namespace trv_test

#endif
