/*
 * The end of the daemon's worker processes: each has been told to stop
 * (its channel closed); they get a bounded time to finalise their modules,
 * and the ones still there after it (stopped, traced, hung in the module)
 * are killed, with a warning each.
 */
#ifndef TRV_DAEMON_STOP_H
#define TRV_DAEMON_STOP_H

#include <functional>
#include <stdint.h>
#include <sys/types.h>
#include <vector>

/* How long workers that were told to stop have before they are killed. */
const int64_t kWorkerStopBoundNs = 10ll * 1000000000;

/* Told of each child that exited in time, with its wait status. */
using ChildExited = std::function<void(pid_t pid, int status)>;

/* Waits for the child processes `pids` to exit, at most `bound_ns`, then
 * sends SIGKILL to each one left (warning for each) and reaps it. */
void stop_children(const std::vector<pid_t> &pids, int64_t bound_ns, const ChildExited &exited = {});

#endif
