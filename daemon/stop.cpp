#include "stop.h"

#include "trv-log.h"
#include "socket.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

namespace {

/* True once `pid` has been reaped (or is not a child of this process);
 * `exited` hears of an exit reaped here. */
bool reaped(pid_t pid, const ChildExited &exited)
{
    int status;
    pid_t got;
    do {
        got = waitpid(pid, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == pid && exited)
        exited(pid, status);
    return got == pid || (got < 0 && errno == ECHILD);
}

} // namespace

void stop_children(const std::vector<pid_t> &pids, int64_t bound_ns, const ChildExited &exited)
{
    std::vector<pid_t> left = pids;
    const int64_t deadline = trv_rpc_monotonic_ns() + bound_ns;
    for (;;) {
        std::vector<pid_t> still;
        for (pid_t pid : left)
            if (!reaped(pid, exited))
                still.push_back(pid);
        left.swap(still);
        if (left.empty() || trv_rpc_monotonic_ns() >= deadline)
            break;
        /* A worker's exit is a matter of milliseconds; no signal is awaited
         * here, so that none is taken from the rest of the process. */
        const struct timespec step = {0, 5 * 1000000L};
        nanosleep(&step, nullptr);
    }
    for (pid_t pid : left) {
        trv_rpc_warn("worker %d did not stop within %lld s: killed", (int)pid, (long long)(bound_ns / 1000000000));
        kill(pid, SIGKILL);
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}
