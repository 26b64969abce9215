/*
 * The processes a test leaves behind.  The test process makes itself a
 * subreaper, so that a worker whose daemon died is reparented to it rather
 * than to init: every process a test started, and every process those
 * started, stays a descendant of the test process until it is reaped, and
 * can be found, killed and reaped at the test's end.
 */
#ifndef TRV_DESCENDANTS_H
#define TRV_DESCENDANTS_H

#include <map>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace trv_test {

struct ProcessEntry {
    pid_t parent;
    pid_t group;
    bool zombie;
};

/* Every process of the system, from /proc. */
std::map<pid_t, ProcessEntry> process_table();

/* True while `pid` runs: a process that has ended but was not reaped yet
 * (a zombie, as a worker of a killed daemon is here until the end of the
 * test) does not. */
bool process_alive(pid_t pid);

/* Orphaned descendants come back to this process (PR_SET_CHILD_SUBREAPER). */
bool become_subreaper();

/* The process groups of this process's live descendants. */
std::set<pid_t> descendant_groups();

/* Kills (SIGKILL) every live descendant whose process group is not in
 * `keep` and reaps it, and reaps such descendants that had already ended;
 * within `timeout_ms`.  Returns "PID COMMAND LINE" for each that was still
 * alive. */
std::vector<std::string> end_descendants(const std::set<pid_t> &keep = {}, int timeout_ms = 5000);

} // namespace trv_test

#endif
