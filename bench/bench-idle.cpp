#include "bench-idle.h"

#include "bench-pkcs11.h"
#include "bench-wire.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>
#include <vector>

namespace trv_bench {

IdleResult hold_idle_connections(const DaemonProcess &daemon, const WorkerPolicy &policy, int count, int applications,
                                 uint64_t first_appid)
{
    IdleResult r;
    r.applications = applications;
    r.before = read_tree_stats(daemon.pid());
    std::vector<int> fds;
    fds.reserve((size_t)count);
    std::vector<uint8_t> buf;
    try {
        for (int i = 0; i < count; ++i) {
            int fd = connect_as_application(daemon.endpoint(), first_appid + (uint64_t)(i % applications), &buf);
            if (fd < 0)
                break;
            fds.push_back(fd);
        }
    } catch (...) {
        for (int fd : fds)
            close(fd);
        throw;
    }
    r.connections = (int)fds.size();
    /* Every connection's thread has answered its handshake; the workers
     * that took the applications have been replaced by a new spare. */
    if (!wait_for_settled_workers(daemon.pid(), policy.workers_for(applications)))
        fprintf(stderr, "trv-bench: the daemon's workers did not settle while holding idle connections\n");
    /* Let the threads settle into their next receive. */
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    r.held = read_tree_stats(daemon.pid());
    for (int fd : fds)
        close(fd);
    wait_for_settled_workers(daemon.pid(), policy.workers_for(0));
    return r;
}

} // namespace trv_bench
