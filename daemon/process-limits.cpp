/*
 * Raises the descriptor limit, then takes the smallest of several task limits read from the
 * cgroup, the resource limits and /proc. A limit that is absent or cannot be read counts as
 * kUnbounded, which is larger than any real figure and so never wins a comparison.
 */
#include "process-limits.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <fstream>
#include <string>

namespace {

const uint64_t kUnbounded = UINT64_MAX;

/* The first number in a file ("max" and anything unreadable: none). */
uint64_t read_number(const std::string &path)
{
    std::ifstream in(path);
    std::string word;
    if (!(in >> word) || word.empty() || word[0] < '0' || word[0] > '9')
        return kUnbounded;
    return strtoull(word.c_str(), nullptr, 10);
}

/* What the pids controller of this process's (version 2) cgroup still
 * allows. */
uint64_t cgroup_tasks_left(void)
{
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 3, "0::") != 0)
            continue;
        // "0::/system.slice/x.service" leads to /sys/fs/cgroup/system.slice/x.service.
        std::string dir = "/sys/fs/cgroup" + line.substr(3);
        uint64_t max = read_number(dir + "/pids.max");
        uint64_t current = read_number(dir + "/pids.current");
        if (max == kUnbounded)
            return kUnbounded;
        // The test comes before the subtraction because that is unsigned: with a maximum of 100
        // and 120 tasks it would wrap to a huge number instead of giving 0.
        return current == kUnbounded || current >= max ? 0 : max - current;
    }
    return kUnbounded;
}

} // namespace

ProcessLimits daemon_fit_process_limits(void)
{
    ProcessLimits out = {kUnbounded, kUnbounded};
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        if (files.rlim_cur < files.rlim_max) {
            files.rlim_cur = files.rlim_max;
            setrlimit(RLIMIT_NOFILE, &files);
            // Read back, since setrlimit may have failed and the limit in force is what counts.
            getrlimit(RLIMIT_NOFILE, &files);
        }
        if (files.rlim_cur != RLIM_INFINITY)
            out.descriptors = files.rlim_cur;
    }
    uint64_t tasks = cgroup_tasks_left();
    struct rlimit nproc;
    if (getrlimit(RLIMIT_NPROC, &nproc) == 0 && nproc.rlim_cur != RLIM_INFINITY && nproc.rlim_cur < tasks)
        tasks = nproc.rlim_cur;
    for (const char *file : {"/proc/sys/kernel/threads-max", "/proc/sys/kernel/pid_max"}) {
        uint64_t n = read_number(file);
        if (n < tasks)
            tasks = n;
    }
    out.tasks = tasks;
    return out;
}
