/*
 * Drives one daemon per test over its log output, its RPC socket and its health endpoint.
 * start_daemon() or spawn() has to come first, since both create the daemon_ object that the other
 * members use. Only start_daemon() fills address_, which connect() and, through it, call_once()
 * depend on. TearDown() then ends whatever is still running and checks the exit status.
 */
#include "daemon-fixture.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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
    // PKCS#11 requires CKF_SERIAL_SESSION on every open, and 0 is its invalid handle, so 0 can
    // stand for failure.
    auto r = c.call(trv_wire::Request(TRV_RPC_CALL_C_OpenSession).u(1).u(CKF_SERIAL_SESSION | CKF_RW_SESSION));
    return r && !r->is_error() ? r->u() : 0;
}

pid_t logged_worker(const std::string &out)
{
    std::smatch m;
    // [^\n]* keeps the match within one log line, and the search stops at the first such line.
    if (!std::regex_search(out, m, std::regex("Application [^\n]*: worker ([0-9]+)")))
        return -1;
    return (pid_t)std::stol(m[1]);
}

HealthAnswer get_health(const std::string &address, const std::string &path)
{
    auto start = std::chrono::steady_clock::now();
    trv_wire::Connection c;
    trv_wire::Bytes got;
    HealthAnswer answer;
    const std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
    if (c.connect(address, 1000) && c.send_raw(trv_wire::Bytes(request.begin(), request.end())) &&
        c.wait_closed(1000, &got)) {
        std::string text(got.begin(), got.end());
        // In "HTTP/1.0 200 OK" the code starts at offset 9; a shorter or different answer leaves
        // status at 0.
        if (text.compare(0, 5, "HTTP/") == 0 && text.size() > 12)
            answer.status = atoi(text.c_str() + 9);
        size_t body = text.find("\r\n\r\n");
        if (body != std::string::npos)
            answer.body = text.substr(body + 4);
    }
    answer.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return answer;
}

std::string DaemonTest::health_address()
{
    if (!daemon().wait_stdout("Health on: tcp://"))
        return "";
    std::smatch m;
    // The match holds iterators into this string, so it must be a named variable that outlives the
    // use of m.
    std::string out = daemon().stdout_text();
    return std::regex_search(out, m, std::regex("Health on: tcp://([0-9.:]+)\n")) ? std::string(m[1]) : "";
}

std::string pin_field(const std::string &pin)
{
    // Sixteen zero-padded hex digits and the terminating NUL.
    char digest[17];
    snprintf(digest, sizeof digest, "%016llx",
             (unsigned long long)trv_testmod_digest((const unsigned char *)pin.data(), pin.size()));
    return "len:" + std::to_string(pin.size()) + ":digest:" + digest;
}

void DaemonTest::TearDown()
{
    // A test that started nothing, or already stopped its daemon, has no exit status to check
    // here.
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
    // ASSERT_TRUE leaves only this function, so the calling test runs on after a failure.
    ASSERT_TRUE(daemon_->spawn(args, env)) << "cannot start " << default_daemon_program();
}

bool DaemonTest::start_daemon(Env env)
{
    daemon_ = std::make_unique<TestDaemon>(Module::TestModule, std::move(env), Transport::Default, dir_.path());
    daemon_->record_calls();
    try {
        daemon_->start({}, 5000);
    } catch (const std::runtime_error &e) {
        // The exception becomes a test failure carrying both output streams, so callers need only
        // test the result.
        ADD_FAILURE() << e.what() << "\nstdout:\n" << daemon_->stdout_text() << "\nstderr:\n" << daemon_->stderr_text();
        return false;
    }
    address_ = daemon_->address();
    return true;
}

trv_wire::Connection DaemonTest::connect(uint64_t appid)
{
    trv_wire::Connection c;
    // A failed open is reported but the connection is still returned, because ASSERT_TRUE cannot
    // be used in a function that returns a value.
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
