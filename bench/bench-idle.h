/*
 * The scale test: many idle connections held open to a daemon, spread over
 * a few applications, each as the client module leaves a pooled connection
 * (application id and handshake, then nothing), and the daemon's memory
 * while it holds them: the main process and every worker.  And the CPU
 * that a daemon and an application use while nothing is served, right
 * after quick calls, which spin while the machine has an idle CPU.
 */
#ifndef TRV_BENCH_IDLE_H
#define TRV_BENCH_IDLE_H

#include "bench-daemon-tree.h"
#include "bench-daemon.h"
#include "bench-target.h"

#include <cstdint>

namespace trv_bench {

struct IdleResult {
    int connections = 0;  /* connections held */
    int applications = 0; /* the application ids they were spread over */
    TreeStats before;     /* the daemon before the first one */
    TreeStats held;       /* while all are held and served by their threads */
};

/* Connection i belongs to application `first_appid` + i % `applications`. */
IdleResult hold_idle_connections(const DaemonProcess &daemon, const WorkerPolicy &policy, int count, int applications,
                                 uint64_t first_appid);

struct QuietResult {
    int calls = 0;                 /* the quick calls just before; 0 when not measured */
    double seconds = 0;            /* how long nothing was served */
    double daemon_cpu_ms = 0;      /* all the daemon's processes over that time */
    double application_cpu_ms = 0; /* this process, the client module's threads included */
    /* The machine over the same time (/proc/stat, the CPUs this run may
     * use): how many were idle on average, of how many. */
    double machine_idle_cpus = -1;
    int machine_cpus = 0;
};

/* `calls` C_GetSessionInfo calls on one thread through `target` (which
 * spin, as every quick call does on a machine with an idle CPU), then
 * nothing for `seconds`: what the daemon, this process and the machine
 * used meanwhile.  The application stays initialised and connected. */
QuietResult measure_quiet(const DaemonProcess &daemon, Pkcs11Target &target, int calls, double seconds);

} // namespace trv_bench

#endif
