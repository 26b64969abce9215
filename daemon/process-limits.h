/*
 * The process's own limits, fitted at start-up: the descriptor limit
 * raised to the hard one (a service's default soft limit, 1024, is used up
 * by a thousand idle connections), and the number of tasks (threads and
 * processes) the system lets this daemon have, which every served
 * connection costs one of.
 */
#ifndef TRV_DAEMON_PROCESS_LIMITS_H
#define TRV_DAEMON_PROCESS_LIMITS_H

#include <stdint.h>

struct ProcessLimits {
    /* Descriptors this process may hold. */
    uint64_t descriptors;
    /* Tasks it may still start: the least of its cgroup's pids.max (less
     * what the cgroup holds now), RLIMIT_NPROC, threads-max and pid_max. */
    uint64_t tasks;
};

/* Raises the soft descriptor limit to the hard one and reads the rest. */
ProcessLimits daemon_fit_process_limits(void);

#endif
