/*
 * The leftover check of every test executable: a daemon that a test
 * started and never stopped, and the worker it started, are found, killed
 * and reaped; what a test is told to keep stays, and a process that had
 * already ended counts as nothing left running.
 */
#include "daemon-process.h"
#include "descendants.h"
#include "proc-view.h"
#include "support-files.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace trv_test {
namespace {

bool listed(const std::vector<std::string> &left, pid_t pid)
{
    std::string prefix = std::to_string(pid) + " ";
    return std::any_of(left.begin(), left.end(), [&](const std::string &p) { return p.rfind(prefix, 0) == 0; });
}

/* The daemon started as a careless test would start it: not through a
 * DaemonProcess, so nothing stops it but the check.  Its pid once it
 * listens and has started its spare worker, whose pid goes to `worker`. */
pid_t leak_daemon(const TempDir &dir, pid_t *worker)
{
    int out = open(dir.file("daemon.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ChildLaunch launch;
    launch.argv = {default_daemon_program(), TRV_TESTMOD_PATH};
    launch.env = environment_with({{"PKCS11_DAEMON_SOCKET", dir.path()}, {"PKCS11_DAEMON_SPARE_WORKERS", "1"}},
                                  {"PKCS11_DAEMON_", "TRV_TESTMOD_"});
    launch.out_fd = out;
    launch.err_fd = out;
    launch.own_group = true;
    pid_t pid = start_child(launch);
    close(out);
    std::vector<pid_t> workers;
    bool ready = pid > 0 && eventually([&] {
        workers = child_processes(pid);
        return read_text(dir.file("daemon.log")).find("Listening on: ") != std::string::npos && !workers.empty();
    });
    *worker = ready ? workers[0] : -1;
    return ready ? pid : -1;
}

TEST(LeftoverCheck, KillsAndReapsALeakedDaemonAndItsWorker)
{
    TempDir dir;
    pid_t worker = -1;
    pid_t daemon = leak_daemon(dir, &worker);
    ASSERT_GT(daemon, 0) << read_text(dir.file("daemon.log"));

    std::vector<std::string> left = end_descendants();
    EXPECT_TRUE(listed(left, daemon)) << "the daemon was not reported";
    EXPECT_TRUE(listed(left, worker)) << "its worker was not reported";
    EXPECT_NE(kill(daemon, 0), 0) << "the daemon was left running or unreaped";
    EXPECT_FALSE(process_alive(worker));
    EXPECT_NE(kill(worker, 0), 0) << "the worker was left unreaped";
    EXPECT_TRUE(end_descendants().empty()) << "a second look still finds something";
}

TEST(LeftoverCheck, SparesKeptGroupsAndDoesNotCountEndedProcesses)
{
    TempDir dir;
    pid_t worker = -1;
    pid_t kept = leak_daemon(dir, &worker);
    ASSERT_GT(kept, 0) << read_text(dir.file("daemon.log"));
    ASSERT_TRUE(descendant_groups().count(kept));

    /* A child that has ended but was not reaped yet. */
    ChildLaunch launch;
    launch.argv = {"/bin/true"};
    pid_t ended = start_child(launch);
    ASSERT_GT(ended, 0);
    ASSERT_TRUE(eventually([&] { return process_state(ended) == 'Z'; }));

    EXPECT_TRUE(end_descendants({kept}).empty());
    EXPECT_TRUE(process_alive(kept));
    EXPECT_TRUE(process_alive(worker));
    EXPECT_EQ(waitpid(ended, nullptr, WNOHANG), -1) << "the ended child was not reaped";

    std::vector<std::string> left = end_descendants();
    EXPECT_TRUE(listed(left, kept));
    EXPECT_FALSE(process_alive(kept));
}

} // namespace
} // namespace trv_test
