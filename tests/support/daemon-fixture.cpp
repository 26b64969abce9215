#include "daemon-fixture.h"

#include <csignal>
#include <cstdio>
#include <regex>
#include <stdexcept>

namespace trv_test {

bool served(trv_wire::Connection &c, int timeout_ms)
{
    auto r = c.call(trv_wire::Request(TRV_RPC_CALL_C_GetInfo), timeout_ms);
    return r && !r->is_error();
}

uint64_t open_session(trv_wire::Connection &c)
{
    auto r = c.call(trv_wire::Request(TRV_RPC_CALL_C_OpenSession).u(1).u(CKF_SERIAL_SESSION | CKF_RW_SESSION));
    return r && !r->is_error() ? r->u() : 0;
}

pid_t logged_worker(const std::string &out)
{
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("Application [^\n]*: worker ([0-9]+)")))
        return -1;
    return (pid_t)std::stol(m[1]);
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
    int status = daemon_->stop(SIGTERM, 5000);
    EXPECT_EQ(status, 0) << "the daemon did not stop cleanly\nstdout:\n"
                         << daemon_->stdout_text() << "\nstderr:\n"
                         << daemon_->stderr_text();
}

void DaemonTest::spawn(const std::vector<std::string> &args, const Env &env)
{
    daemon_ = std::make_unique<TestDaemon>(Module::TestModule, Env{}, Transport::Default, dir_.path());
    ASSERT_TRUE(daemon_->spawn(args, env)) << "cannot start " << default_daemon_program();
}

bool DaemonTest::start_daemon(Env env)
{
    daemon_ = std::make_unique<TestDaemon>(Module::TestModule, std::move(env), Transport::Default, dir_.path());
    daemon_->record_calls();
    try {
        daemon_->start({}, 5000);
    } catch (const std::runtime_error &e) {
        ADD_FAILURE() << e.what() << "\nstdout:\n" << daemon_->stdout_text() << "\nstderr:\n" << daemon_->stderr_text();
        return false;
    }
    address_ = daemon_->address();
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

} // namespace trv_test
