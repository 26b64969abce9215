/*
 * A daemon as the processes it runs: under application isolation the main
 * process and one worker process per application (plus a spare), in shared
 * mode the main process alone.  Memory, threads and CPU time are summed
 * over all of them, and a measurement waits until the workers have settled:
 * a worker that is still starting or finalising its module would otherwise
 * run in the middle of the next measurement.
 */
#ifndef TRV_BENCH_DAEMON_TREE_H
#define TRV_BENCH_DAEMON_TREE_H

#include "support-programs.h"

#include <sys/types.h>
#include <vector>

namespace trv_bench {

struct TreeStats {
    int processes = 0; /* the main process and its workers */
    long rss_kb = 0;   /* VmRSS, summed */
    /* Proportional set size, summed: a page that several processes share
     * (the module's code, libc) is counted once over all of them. */
    long pss_kb = 0;
    long threads = 0;
    /* utime + stime of every process, and of the workers that have ended
     * and been reaped by the main process. */
    double cpu_s = 0;
    long main_rss_kb = 0; /* the main process alone */
    long main_pss_kb = 0;
};

/* How many worker processes a daemon runs besides the main one. */
struct WorkerPolicy {
    bool isolated = true; /* false: shared mode, no workers at all */
    int spares = 1;       /* PKCS11_DAEMON_SPARE_WORKERS */

    int workers_for(int applications) const { return isolated ? applications + spares : 0; }
};

/* The live processes whose parent is `parent` (the test support
 * library's). */
using trv_test::child_processes;

TreeStats read_tree_stats(pid_t main_pid);
/* One process's proportional set size (smaps_rollup). */
long read_pss_kb(pid_t pid);

/* Waits (at most `timeout_s`) until the daemon runs exactly `workers`
 * worker processes and each of them waits on its channel to the main
 * process: started, module initialised, nothing ending.  False on
 * timeout. */
bool wait_for_settled_workers(pid_t main_pid, int workers, double timeout_s = 20);

} // namespace trv_bench

#endif
