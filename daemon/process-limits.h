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

#include <string>

struct ProcessLimits {
    /* Descriptors this process may hold. */
    uint64_t descriptors;
    /* Tasks it may still start: the least of what its cgroups' pids
     * limits leave (daemon_cgroup_tasks_left), RLIMIT_NPROC, threads-max
     * and pid_max. */
    uint64_t tasks;
};

/* What the cgroup pids limits that hold this process still allow: every
 * hierarchy with a pids controller (version 1's "pids" and version 2),
 * found where root/proc/self/mountinfo says it is mounted, and in each
 * the least that pids.max less pids.current leaves along the chain from
 * this process's cgroup up to the hierarchy's mounted root.  `root` is ""
 * for the real /proc and /sys; UINT64_MAX when no limit applies. */
uint64_t daemon_cgroup_tasks_left(const std::string &root);

/* Raises the soft descriptor limit to the hard one and reads the rest. */
ProcessLimits daemon_fit_process_limits(void);

#endif
