/*
 * Times how long a PKCS #11 module takes to become ready by running the starter program as a child
 * process and reading the nanosecond figures it prints. measure_module_starts builds the rows in a
 * fixed order, direct before daemon for each kind. A row settles the daemon, spawns its children,
 * collects their output through finish and hands microsecond samples to summarize. Parent and
 * child must read the same monotonic clock, because a child's ready time is subtracted from the
 * spawn time noted here.
 */
#include "bench-module-starts.h"

#include "bench-daemon-tree.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace trv_bench {

namespace {

// The row name kBurstOfEight spells this number out, so the two must change together.
constexpr int kBurst = 8;
// These words both select the module and environment and appear as the row's path, which the
// header documents.
constexpr const char *kDirect = "direct", *kDaemon = "daemon";

long long monotonic_ns()
{
    // CLOCK_MONOTONIC is shared by the processes of one machine and is not moved by setting the
    // wall clock, so readings from two processes can be subtracted. 2 s and 5 ns give 2000000005.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/* This process's environment without the client module's settings (the
 * matrix leaves its last cell's behind), and with the daemon's address
 * when `address` is not empty: every row runs with default settings. */
std::vector<std::string> child_environment(const std::string &address)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        if (strncmp(*e, "PKCS11_DAEMON_", 14) != 0)
            env.emplace_back(*e);
    // An inherited socket setting was dropped by the prefix test above, so the entry added here is
    // the sole one.
    if (!address.empty())
        env.push_back("PKCS11_DAEMON_SOCKET=" + address);
    return env;
}

// A pid of -1 means nothing was started and no pipe is open. Otherwise finish must be called once,
// as it closes the pipe and reaps the process; there is no destructor to do it.
struct Child {
    pid_t pid = -1;
    int out = -1; /* its standard output */
    long long spawned_ns = 0;
};

Child spawn(const std::string &program, std::vector<std::string> args, std::vector<std::string> env)
{
    Child c;
    int pipefd[2];
    // Close-on-exec keeps these ends out of the other children of a burst. A sibling holding the
    // write end would delay end of file for the reader. The copy made on descriptor 1 does not
    // inherit the flag.
    if (pipe2(pipefd, O_CLOEXEC) != 0)
        return c;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    args.insert(args.begin(), program);
    // The pointers refer into args and env, so both vectors must be complete before this point and
    // stay unchanged until posix_spawn returns.
    std::vector<char *> argv, envp;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // Read last, so that preparing the arguments is not counted as start-up time.
    c.spawned_ns = monotonic_ns();
    int rc = posix_spawn(&c.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to go, or the read loop in finish would wait for an end of file
    // that cannot come.
    close(pipefd[1]);
    if (rc != 0) {
        close(pipefd[0]);
        c.pid = -1;
        return c;
    }
    c.out = pipefd[0];
    return c;
}

/* The child's whole output; true when it exited with status 0. */
bool finish(Child &c, std::string *output)
{
    if (c.pid < 0)
        return false;
    char buf[4096];
    ssize_t n;
    // Output is drained before waiting for the exit: a child blocked on a full pipe would
    // otherwise never end. An interrupted read is retried, and other errors end the loop.
    while ((n = read(c.out, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            output->append(buf, (size_t)n);
    close(c.out);
    int status = 0;
    while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Direct rows settle too, so s.daemon must be set for them as well. A timeout only prints a
// warning and the row is still measured.
void settle(const ModuleStartSetup &s)
{
    const ProbeDaemon &d = *s.daemon;
    if (!wait_for_settled_workers(d.daemon->pid(), d.policy.workers_for(0)))
        fprintf(stderr, "trv-bench: the daemon's workers did not settle before a module-start row\n");
}

const std::string &module_of(const ModuleStartSetup &s, const char *path)
{
    return strcmp(path, kDirect) == 0 ? s.module : s.client;
}

std::vector<std::string> environment_of(const ModuleStartSetup &s, const char *path)
{
    return child_environment(strcmp(path, kDirect) == 0 ? std::string() : s.address);
}

// One process runs the whole row and prints a figure per cycle, so failures is 0 or 1 here, not a
// count of cycles.
ModuleStartRow in_process_cycle(const ModuleStartSetup &s, const char *path)
{
    ModuleStartRow row{kInProcessCycle, path, {}, {}, 0};
    settle(s);
    Child c = spawn(s.starter, {"cycle", module_of(s, path), std::to_string(s.count)}, environment_of(s, path));
    std::string out;
    if (!finish(c, &out)) {
        row.failures = 1;
        return row;
    }
    std::vector<double> us;
    // Output "1500 2500" becomes 1.5 and 2.5 microseconds. strtoll skips the white space between
    // figures, and a trailing newline converts nothing, which ends the loop.
    for (const char *p = out.c_str(); *p;) {
        char *end;
        long long ns = strtoll(p, &end, 10);
        if (end == p)
            break;
        us.push_back((double)ns / 1000.0);
        p = end;
    }
    row.latency = summarize(us);
    return row;
}

/* One "start" process's two figures, from its output. */
bool ready_of(Child &c, long long *ready_ns, long long *inside_ns)
{
    std::string out;
    bool ok = finish(c, &out);
    return ok && sscanf(out.c_str(), "%lld %lld", ready_ns, inside_ns) == 2;
}

// The next process starts after the previous one has exited, so gap runs from exit to spawn. The
// daemon is settled once for the row, not between processes.
ModuleStartRow one_by_one(const ModuleStartSetup &s, const char *name, const char *path,
                          std::chrono::milliseconds gap)
{
    ModuleStartRow row{name, path, {}, {}, 0};
    std::vector<double> spawn_to_ready, inside;
    settle(s);
    for (int i = 0; i < s.count; ++i) {
        Child c = spawn(s.starter, {"start", module_of(s, path)}, environment_of(s, path));
        long long ready, in;
        if (!ready_of(c, &ready, &in)) {
            row.failures++;
            continue;
        }
        // Spawned at 1000000 ns and ready at 3500000 ns gives 2500 microseconds.
        spawn_to_ready.push_back((double)(ready - c.spawned_ns) / 1000.0);
        inside.push_back((double)in / 1000.0);
        if (gap.count() > 0)
            std::this_thread::sleep_for(gap);
    }
    row.latency = summarize(spawn_to_ready);
    row.in_process = summarize(inside);
    return row;
}

ModuleStartRow bursts(const ModuleStartSetup &s, const char *path)
{
    ModuleStartRow row{kBurstOfEight, path, {}, {}, 0};
    std::vector<double> last, inside;
    // A count of 100 gives 10 rounds, or 80 processes; a count of 20 would give 2 and is raised to
    // 3.
    int rounds = std::max(3, s.count / 10);
    for (int r = 0; r < rounds; ++r) {
        settle(s);
        std::vector<Child> children;
        for (int i = 0; i < kBurst; ++i)
            children.push_back(spawn(s.starter, {"start", module_of(s, path)}, environment_of(s, path)));
        long long first = children[0].spawned_ns, latest = 0;
        bool ok = true;
        // The loop goes on after a failure so that the remaining children are still reaped.
        // Reading them in spawn order does not distort the result, since the times were taken
        // inside the children.
        for (Child &c : children) {
            long long ready, in;
            if (!ready_of(c, &ready, &in)) {
                ok = false;
                continue;
            }
            latest = std::max(latest, ready);
            inside.push_back((double)in / 1000.0);
        }
        // A round with a failed child counts as one failure and gives no burst time, because the
        // last answer is unknown. The in-process figures of its good children are kept.
        if (!ok) {
            row.failures++;
            continue;
        }
        last.push_back((double)(latest - first) / 1000.0);
    }
    row.latency = summarize(last);
    row.in_process = summarize(inside);
    return row;
}

} // namespace

std::vector<ModuleStartRow> measure_module_starts(const ModuleStartSetup &s)
{
    std::vector<ModuleStartRow> rows;
    if (s.count <= 0)
        return rows;
    for (const char *path : {kDirect, kDaemon})
        rows.push_back(in_process_cycle(s, path));
    for (const char *path : {kDirect, kDaemon})
        rows.push_back(one_by_one(s, kBackToBack, path, std::chrono::milliseconds(0)));
    for (const char *path : {kDirect, kDaemon})
        rows.push_back(one_by_one(s, kTenMsApart, path, std::chrono::milliseconds(10)));
    for (const char *path : {kDirect, kDaemon})
        rows.push_back(bursts(s, path));
    // Leaves the daemon quiet for whatever the caller measures next.
    settle(s);
    return rows;
}

} // namespace trv_bench
