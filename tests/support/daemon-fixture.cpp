#include "process-fixture.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace trv_process {

bool served(trv_wire::Connection &c, int timeout_ms)
{
    auto r = c.call(trv_wire::Request(TRV_RPC_CALL_C_GetInfo), timeout_ms);
    return r && !r->is_error();
}

std::string pin_field(const std::string &pin)
{
    char digest[17];
    snprintf(digest, sizeof digest, "%016llx",
             (unsigned long long)trv_testmod_digest((const unsigned char *)pin.data(), pin.size()));
    return "len:" + std::to_string(pin.size()) + ":digest:" + digest;
}

void DaemonTest::TearDown()
{
    if (!daemon_ || !daemon_->running())
        return;
    std::optional<int> status = daemon_->stop(SIGTERM);
    EXPECT_EQ(status, std::optional<int>(0)) << "the daemon did not stop cleanly\nstdout:\n"
                                             << daemon_->stdout_text() << "\nstderr:\n"
                                             << daemon_->stderr_text();
}

void DaemonTest::spawn(const std::vector<std::string> &args, const std::map<std::string, std::string> &env)
{
    daemon_ = std::make_unique<DaemonProcess>(dir_.path());
    ASSERT_TRUE(daemon_->start(args, env)) << "cannot start " << TRV_DAEMON_PATH;
}

bool DaemonTest::start_daemon(std::map<std::string, std::string> env)
{
    env.emplace("TRV_TESTMOD_RECORD", record_path());
    daemon_ = std::make_unique<DaemonProcess>(dir_.path());
    if (!daemon_->start({TRV_TESTMOD_PATH}, env)) {
        ADD_FAILURE() << "cannot start " << TRV_DAEMON_PATH;
        return false;
    }
    std::optional<std::string> where = daemon_->wait_listening();
    if (!where) {
        ADD_FAILURE() << "no \"Listening on: \" line\nstdout:\n"
                      << daemon_->stdout_text() << "\nstderr:\n"
                      << daemon_->stderr_text();
        return false;
    }
    address_ = *where;
    return true;
}

trv_wire::Connection DaemonTest::connect(uint64_t appid)
{
    trv_wire::Connection c;
    EXPECT_TRUE(c.open(address_, appid)) << c.error();
    return c;
}

std::optional<trv_wire::Response> DaemonTest::call_once(const trv_wire::Request &request)
{
    trv_wire::Connection c = connect();
    auto response = c.call(request);
    EXPECT_TRUE(response) << c.error();
    return response;
}

std::vector<std::string> DaemonTest::record() const
{
    return split_lines(read_text(record_path()));
}

std::vector<std::string> DaemonTest::record_of(const std::string &function) const
{
    std::vector<std::string> out;
    for (const std::string &line : record())
        if (line == function || line.rfind(function + " ", 0) == 0)
            out.push_back(line);
    return out;
}

bool DaemonTest::wait_record(const std::string &function, size_t count, int timeout_ms) const
{
    return trv_test::eventually([&] { return record_of(function).size() >= count; }, timeout_ms);
}

size_t DaemonTest::stdout_count(const std::string &text) const
{
    return trv_test::count_of(daemon_->stdout_text(), text);
}

bool DaemonTest::wait_stdout_count(const std::string &text, size_t count, int timeout_ms) const
{
    return daemon_->wait_stdout_count(text, count, timeout_ms);
}

} // namespace trv_process
