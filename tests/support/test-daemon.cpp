/* The daemon as a child process on the test module or SoftHSM2, and what
 * /proc shows of it. */
#include "reliability-rig.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "trv-rpc.h"

extern char **environ;

namespace trv_reliability {

const char kUserPin[] = "1234";

namespace {

using Clock = std::chrono::steady_clock;

const char kSoPin[] = "5678";
const char kTokenLabel[] = "reliability";

[[noreturn]] void fail(const std::string &why)
{
    throw std::runtime_error(why);
}

int count_entries(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n;
}

long rss_kb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

} // namespace

std::string backend_name(Backend backend)
{
    return backend == Backend::TestModule ? "TestModule" : "SoftHsm";
}

std::ostream &operator<<(std::ostream &out, Backend backend)
{
    return out << backend_name(backend);
}

ProcessStats process_stats(pid_t pid)
{
    ProcessStats stats;
    if (pid <= 0)
        return stats;
    std::string proc = "/proc/" + std::to_string(pid);
    stats.descriptors = count_entries(proc + "/fd");
    stats.threads = count_entries(proc + "/task");
    stats.rss_kb = rss_kb(pid);
    return stats;
}

std::ostream &operator<<(std::ostream &out, const ProcessStats &stats)
{
    return out << "{descriptors " << stats.descriptors << ", threads " << stats.threads << ", VmRSS "
               << stats.rss_kb << " kB}";
}

Rig::Rig(Backend backend) : backend_(backend), dir_("trv-reliability") {}

Rig::~Rig()
{
    if (running())
        stop();
}

void Rig::create_softhsm_token(std::map<std::string, std::string> &env)
{
    token_ = std::make_unique<trv_test::SoftHsmToken>(dir() + "/store",
                                                      trv_test::TokenSettings{kTokenLabel, kSoPin, kUserPin});
    env["SOFTHSM2_CONF"] = token_->conf();
}

void Rig::start(std::map<std::string, std::string> env, const std::vector<std::string> &before_module,
                const std::string &program)
{
    std::vector<std::string> args = before_module;
    if (backend_ == Backend::SoftHsm) {
        create_softhsm_token(env);
        args.push_back(TRV_SOFTHSM_MODULE);
    } else {
        args.push_back(TRV_TESTMOD_PATH);
    }
    daemon_ = std::make_unique<trv_test::DaemonProcess>(dir(), program);
    if (!daemon_->start(args, env))
        fail("cannot start " + program);
    std::optional<std::string> where = daemon_->wait_listening(20000);
    if (!where)
        fail("the daemon did not listen: " + log_tail());
    address_ = *where;
}

trv_wire::Connection Rig::connect(uint64_t appid)
{
    trv_wire::Connection c;
    if (!c.open(address_, appid))
        fail("cannot connect to " + address_ + ": " + c.error());
    return c;
}

int Rig::stop(int timeout_ms)
{
    if (!running())
        return -1;
    std::optional<int> status = daemon_->stop(SIGTERM, timeout_ms);
    if (!status) {
        kill(daemon_->pid(), SIGKILL);
        daemon_->wait_exit(5000);
        return -1;
    }
    return *status;
}

std::string Rig::log() const
{
    return daemon_ ? daemon_->stdout_text() : std::string();
}

std::string Rig::errors() const
{
    return daemon_ ? daemon_->stderr_text() : std::string();
}

size_t Rig::log_count(const std::string &text) const
{
    return trv_test::count_of(log(), text);
}

bool Rig::wait_log_count(const std::string &text, size_t count, int timeout_ms) const
{
    return daemon_ && daemon_->wait_stdout_count(text, count, timeout_ms);
}

std::string Rig::log_tail(size_t max_bytes) const
{
    return daemon_ ? daemon_->log_tail(max_bytes) : std::string();
}

void Rig::serve_one_and_close()
{
    trv_wire::Connection c = connect();
    if (!c.call(trv_wire::Request(TRV_RPC_CALL_C_GetInfo)))
        fail("C_GetInfo got no response: " + c.error());
}

ProcessStats Rig::idle_baseline()
{
    serve_one_and_close();
    serve_one_and_close();
    ProcessStats last = stats();
    auto deadline = Clock::now() + std::chrono::seconds(5);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ProcessStats now = stats();
        if ((now.descriptors == last.descriptors && now.threads == last.threads) || Clock::now() > deadline)
            return now;
        last = now;
    }
}

bool Rig::returns_to(const ProcessStats &baseline, int timeout_ms, ProcessStats *last)
{
    serve_one_and_close();
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        *last = stats();
        if (last->descriptors <= baseline.descriptors && last->threads <= baseline.threads)
            return true;
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace trv_reliability
