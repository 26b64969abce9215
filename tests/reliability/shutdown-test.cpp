/*
 * SIGTERM while 100 clients are busy.  The daemon shuts every connection
 * down (each client sees its connection end, none is left waiting), joins
 * their threads, finalises the module only after the last call into it has
 * returned, unloads it, removes its socket file and exits with status 0,
 * all within two seconds: no call here blocks inside the module.
 *
 * On the test module, the module's record shows the order: no call starts
 * or returns after C_Finalize has started.  On SoftHSM2, the dynamic
 * loader's own trace (LD_DEBUG=files) shows the module's link map being
 * destroyed, which only an unload does (at exit the loader runs the
 * destructors but keeps the map).
 *
 * With one worker process per application (50 applications of two clients
 * each) the same holds for every worker: each module instance that was
 * initialised is finalised, and each process that loaded SoftHSM2 unloads
 * it.
 */
#include "test-daemon.h"
#include "wire-session.h"

#include "trv-rpc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <sys/stat.h>
#include <sstream>
#include <thread>

using namespace trv_wire;
using namespace trv_reliability;
using namespace trv_test;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClients = 100;

bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

/* The texts of the loader's trace files in `dir` (one per process). */
std::vector<std::string> loader_traces(const std::string &dir)
{
    std::vector<std::string> texts;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name).rfind("ld.", 0) == 0)
                texts.push_back(trv_test::read_text(dir + "/" + e->d_name));
        closedir(d);
    }
    return texts;
}

size_t count_lines_starting(const std::string &path, const std::string &prefix)
{
    size_t n = 0;
    for (const std::string &line : trv_test::split_lines(trv_test::read_text(path)))
        n += line.rfind(prefix, 0) == 0;
    return n;
}

/* The lines of the record from the first "C_Finalize" on. */
std::vector<std::string> record_from_finalize(const std::string &path)
{
    std::vector<std::string> lines = trv_test::split_lines(trv_test::read_text(path));
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind("C_Finalize", 0) == 0)
            return std::vector<std::string>(lines.begin() + (long)i, lines.end());
    return {};
}

struct Client {
    std::thread thread;
    std::atomic<long> calls{0};
    std::string ended_by; /* what the last call failed with; read after join */
};

/* Calls until the connection fails; the daemon ending it is the only way
 * out. */
void keep_busy(Client &me, const std::string &address, uint64_t slot, uint64_t appid)
{
    Connection c;
    try {
        if (!c.open(address, appid, 10000))
            throw std::runtime_error("connect: " + c.error());
        WireSession s(c);
        s.open(slot);
        for (unsigned i = 0;; ++i) {
            if (i % 2)
                s.random(256);
            else
                s.sha256(repeat((uint8_t)i, 100));
            ++me.calls;
        }
    } catch (const std::exception &e) {
        me.ended_by = e.what();
    }
}

enum class Mode { Shared, Applications };

std::ostream &operator<<(std::ostream &out, Mode mode)
{
    return out << (mode == Mode::Shared ? "Shared" : "Applications");
}

class Shutdown : public ::testing::TestWithParam<std::tuple<Module, Mode>> {
  protected:
    Module backend() const { return std::get<0>(GetParam()); }
    bool isolated() const { return std::get<1>(GetParam()) == Mode::Applications; }
};

TEST_P(Shutdown, SigtermWhileAHundredClientsAreBusy)
{
    TestDaemon rig(backend());
    std::string record = rig.dir() + "/record.txt";
    std::map<std::string, std::string> env = {{"PKCS11_DAEMON_SOCKET", rig.dir()}};
    if (backend() == Module::TestModule) {
        env["TRV_TESTMOD_RECORD"] = record;
        env["TRV_TESTMOD_RECORD_RV"] = "1";
        /* Calls that take a moment, so that some are in the module when
         * the signal comes, and the record stays small. */
        env["TRV_TESTMOD_DELAY_MS"] = "5";
    } else {
        env["LD_DEBUG"] = "files";
        env["LD_DEBUG_OUTPUT"] = rig.dir() + "/ld";
    }
    if (!isolated())
        env["PKCS11_DAEMON_ISOLATION"] = "shared";
    rig.start(env);
    uint64_t slot;
    {
        Connection c = rig.connect();
        slot = WireSession(c).handshake_and_find_slot(backend());
    }

    std::vector<Client> clients(kClients);
    for (int i = 0; i < kClients; ++i)
        clients[i].thread = std::thread(keep_busy, std::ref(clients[i]), rig.address(), slot,
                                        0x200u + (uint64_t)(isolated() ? i % 50 : i));
    auto all_busy = [&] {
        for (const Client &c : clients)
            if (c.calls < 3)
                return false;
        return true;
    };
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!all_busy() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(all_busy()) << "not every client got going\n" << rig.log_tail();

    Clock::time_point signalled = Clock::now();
    int status = rig.stop(SIGTERM, 10000);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
    for (Client &c : clients)
        c.thread.join();

    EXPECT_EQ(status, 0) << rig.log_tail();
    /* A sanitizer's own work at each process's exit adds up over fifty
     * workers; the bound is the plain build's. */
    const long bound_ms = kSanitized && isolated() ? 10000 : 2000;
    EXPECT_LE(took.count(), bound_ms) << "the shutdown took " << took.count() << " ms";
    for (int i = 0; i < kClients; ++i)
        EXPECT_EQ(clients[i].ended_by.find("timed out"), std::string::npos)
            << "client " << i << " was left waiting: " << clients[i].ended_by;
    EXPECT_FALSE(file_exists(rig.dir() + "/socket.pkcs11")) << "the socket file is still there";
    EXPECT_EQ(rig.stderr_text().find("couldn't finalize module"), std::string::npos) << rig.stderr_text();

    if (backend() == Module::TestModule && !isolated()) {
        std::vector<std::string> tail = record_from_finalize(record);
        ASSERT_FALSE(tail.empty()) << "the module was not finalised";
        for (const std::string &line : tail)
            EXPECT_EQ(line.rfind("C_Finalize", 0), 0u) << "after C_Finalize began: " << line;
    } else if (backend() == Module::TestModule) {
        /* The module's record holds the lines of every worker. */
        size_t initialised = count_lines_starting(record, "C_Initialize");
        EXPECT_GE(initialised, 50u) << "fewer workers than applications";
        EXPECT_EQ(count_lines_starting(record, "C_Finalize"), initialised) << "a worker's module was not finalised";
    } else {
        const std::string loaded = std::string("file=") + TRV_SOFTHSM_MODULE + " [0];  generating link map";
        const std::string unloaded = std::string("file=") + TRV_SOFTHSM_MODULE + " [0];  destroying link map";
        size_t loaders = 0;
        for (const std::string &trace : loader_traces(rig.dir())) {
            if (trace.find(loaded) == std::string::npos)
                continue;
            ++loaders;
            EXPECT_NE(trace.find(unloaded), std::string::npos) << "a process did not unload the module";
        }
        EXPECT_GE(loaders, isolated() ? 50u : 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Modules, Shutdown,
                         ::testing::Combine(::testing::Values(Module::TestModule, Module::SoftHsm),
                                            ::testing::Values(Mode::Shared, Mode::Applications)),
                         [](const auto &info) {
                             std::ostringstream name;
                             name << std::get<0>(info.param) << std::get<1>(info.param);
                             return name.str();
                         });

} // namespace
