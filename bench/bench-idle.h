/*
 * The scale test: many idle connections held open to a daemon, spread over
 * a few applications, each as the client module leaves a pooled connection
 * (application id and handshake, then nothing), and the daemon's memory
 * while it holds them: the main process and every worker.
 */
#ifndef TRV_BENCH_IDLE_H
#define TRV_BENCH_IDLE_H

#include "bench-daemon-tree.h"
#include "bench-daemon.h"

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

} // namespace trv_bench

#endif
