/*
 * The GoogleTest fixture of a test on one daemon: a temporary directory of
 * the test's own, the daemon (test-daemon.h) started there on the test
 * module with the module's call record beside it, connections through the
 * wire client, and a clean stop checked at the end of every test.
 */
#ifndef TRV_DAEMON_FIXTURE_H
#define TRV_DAEMON_FIXTURE_H

#include "support-files.h"
#include "test-daemon.h"
#include "trv-rpc.h"
#include "trv-testmod.h"
#include "trv-wire.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trv_test {

/* The record's rendering of a PIN's bytes. */
std::string pin_field(const std::string &pin);

/* Whether the connection's C_GetInfo is answered without an error. */
bool served(trv_wire::Connection &c, int timeout_ms = 3000);

/* Opens a read-write session on the test module's slot 1; its handle, 0
 * on failure. */
uint64_t open_session(trv_wire::Connection &c);

/* The worker that the first "Application ...: worker N" line of the
 * daemon's output `out` names; -1 when there is none yet. */
pid_t logged_worker(const std::string &out);

/* One GET of the health endpoint at `address` (HOST:PORT) on a connection
 * of its own, from 127.0.0.1: the status line's code (0 when there was no
 * answer within a second), the body and the time to the end of the
 * answer. */
struct HealthAnswer {
    int status = 0;
    double ms = 0;
    std::string body;
};
HealthAnswer get_health(const std::string &address, const std::string &path);

class DaemonTest : public ::testing::Test {
  protected:
    void TearDown() override;

    /* Starts the daemon on the test module (TRV_TESTMOD_RECORD pointing at
     * record_path()) and waits for its address.  False after a failure
     * has been reported. */
    bool start_daemon(Env env = {});
    /* Starts the daemon with any arguments and environment, no waiting. */
    void spawn(const std::vector<std::string> &args, const Env &env);
    /* A connection that has sent its application identifier. */
    trv_wire::Connection connect(uint64_t appid = 1);
    /* Sends one request on a connection of its own and returns the response. */
    std::optional<trv_wire::Response> call_once(const trv_wire::Request &request);

    std::string path(const std::string &name) const { return dir_.path() + "/" + name; }
    std::string record_path() const { return path("record.txt"); }
    std::vector<std::string> record() const { return record_lines(record_path()); }
    /* The record's lines of one function ("C_Sign"). */
    std::vector<std::string> record_of(const std::string &function) const
    {
        return trv_test::record_of(record_path(), function);
    }
    /* The most calls of `function` that were in the module at once, by the
     * record's lines of each call and of its return (TRV_TESTMOD_RECORD_RV). */
    size_t most_at_once(const std::string &function) const
    {
        const std::string call = function + " ", returned = function + " rv=";
        size_t in = 0, most = 0;
        for (const std::string &line : record()) {
            if (line.rfind(returned, 0) == 0)
                in--;
            else if (line.rfind(call, 0) == 0)
                most = std::max(most, ++in);
        }
        return most;
    }
    /* Waits until the record has at least `count` lines of `function`. */
    bool wait_record(const std::string &function, size_t count, int timeout_ms = 3000) const
    {
        return trv_test::wait_record(record_path(), function, count, timeout_ms);
    }

    /* How often the daemon's standard output holds `text`. */
    size_t stdout_count(const std::string &text) const { return daemon_->stdout_count(text); }
    /* Waits until standard output holds `text` at least `count` times. */
    bool wait_stdout_count(const std::string &text, size_t count, int timeout_ms = 3000) const
    {
        return daemon_->wait_stdout_count(text, count, timeout_ms);
    }

    TestDaemon &daemon() { return *daemon_; }
    const std::string &address() const { return address_; }
    /* The health endpoint's HOST:PORT from the daemon's log line; empty
     * when there is none. */
    std::string health_address();

    TempDir dir_;
    std::unique_ptr<TestDaemon> daemon_;
    std::string address_;
};

} // namespace trv_test

#endif
