/*
 * The fixture of the daemon's process-level tests: a temporary directory
 * of the test's own, the daemon started on the test module with the
 * module's call record in that directory, connections through the wire
 * client, and a clean stop checked at the end of every test.
 */
#ifndef TRV_PROCESS_FIXTURE_H
#define TRV_PROCESS_FIXTURE_H

#include "daemon-process.h"
#include "support-files.h"
#include "trv-testmod.h"
#include "trv-wire.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "trv-rpc.h"

namespace trv_process {

using trv_test::child_processes;
using trv_test::DaemonProcess;
using trv_test::free_tcp_port;
using trv_test::read_text;
using trv_test::split_lines;
using trv_test::TempDir;
using trv_wire::Bytes;
using trv_wire::hex;

/* The record's rendering of a PIN's bytes. */
std::string pin_field(const std::string &pin);

/* Whether the connection's C_GetInfo is answered without an error. */
bool served(trv_wire::Connection &c, int timeout_ms = 3000);

class DaemonTest : public ::testing::Test {
  protected:
    void TearDown() override;

    /* Starts the daemon on the test module (TRV_TESTMOD_RECORD pointing at
     * record_path()) and waits for its address.  False after a failure
     * has been reported. */
    bool start_daemon(std::map<std::string, std::string> env = {});
    /* Starts the daemon with any arguments and environment, no waiting. */
    void spawn(const std::vector<std::string> &args, const std::map<std::string, std::string> &env);
    /* A connection that has sent its application identifier. */
    trv_wire::Connection connect(uint64_t appid = 1);
    /* Sends one request on a connection of its own and returns the response. */
    std::optional<trv_wire::Response> call_once(const trv_wire::Request &request);

    std::string path(const std::string &name) const { return dir_.path() + "/" + name; }
    std::string record_path() const { return path("record.txt"); }
    std::vector<std::string> record() const;
    /* The record's lines of one function ("C_Sign"). */
    std::vector<std::string> record_of(const std::string &function) const;
    /* Waits until the record has at least `count` lines of `function`. */
    bool wait_record(const std::string &function, size_t count, int timeout_ms = 3000) const;

    /* How often the daemon's standard output holds `text`. */
    size_t stdout_count(const std::string &text) const;
    /* Waits until standard output holds `text` at least `count` times. */
    bool wait_stdout_count(const std::string &text, size_t count, int timeout_ms = 3000) const;

    DaemonProcess &daemon() { return *daemon_; }
    const std::string &address() const { return address_; }

    TempDir dir_;
    std::unique_ptr<DaemonProcess> daemon_;
    std::string address_;
};

} // namespace trv_process

#endif
