/*
 * Runs a helper program twice, with the module's path as its argument and without, and records the
 * resident and proportional memory of each run. The child reports "ready" on its standard output,
 * is sampled while it still runs, and is reaped after its standard input has been closed.
 */
#include "bench-applications.h"

#include "bench-pkcs11.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace trv_bench {

namespace {

/* The program's RSS and PSS once it says it is ready. */
bool footprint_of(const std::string &program, const std::string &module, long *rss_kb, long *pss_kb)
{
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0)
        return false;
    if (pipe2(from_child, O_CLOEXEC) != 0) {
        close(to_child[0]);
        close(to_child[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies on descriptors 0 and 1 lose close-on-exec, so the child keeps just these two pipe
    // ends.
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    std::vector<std::string> args = {program};
    if (!module.empty())
        args.push_back(module);
    // These pointers refer to the strings in args, which must not change from here on.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    // With this copy closed, the read below returns 0 instead of blocking if the child exits
    // early.
    close(from_child[1]);
    bool ok = false;
    if (rc == 0) {
        char ready[6] = {};
        ok = read(from_child[0], ready, 5) == 5 && !memcmp(ready, "ready", 5);
        if (ok) {
            ProcStats s = read_proc_stats(pid);
            *rss_kb = s.rss_kb;
            *pss_kb = read_pss_kb(pid);
        }
    }
    // Must precede waitpid, since a child waiting for its input to end would otherwise never exit.
    close(to_child[1]);
    close(from_child[0]);
    if (rc == 0) {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    return ok;
}

} // namespace

ModuleFootprint measure_module_footprint(const std::string &program, const std::string &module)
{
    ModuleFootprint f;
    // The second run is skipped when the first fails, so the figures are complete only if measured
    // is true.
    f.measured = footprint_of(program, module, &f.rss_kb, &f.pss_kb) &&
                 footprint_of(program, "", &f.bare_rss_kb, &f.bare_pss_kb);
    return f;
}

} // namespace trv_bench
