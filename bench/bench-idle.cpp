#include "bench-idle.h"

#include <chrono>
#include <thread>
#include <unistd.h>
#include <vector>

namespace trv_bench {

namespace {

/* Every connection has its thread in the daemon once it has been accepted;
 * waits (at most 30 s) until the daemon has that many. */
void wait_for_threads(pid_t pid, long wanted)
{
    for (int tries = 0; tries < 600; ++tries) {
        if (read_proc_stats(pid).threads >= wanted)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace

IdleResult hold_idle_connections(const DaemonProcess &daemon, int count)
{
    IdleResult r;
    r.before = daemon.stats();
    std::vector<int> fds;
    fds.reserve((size_t)count);
    try {
        for (int i = 0; i < count; ++i) {
            int fd = connect_to(daemon.endpoint());
            fds.push_back(fd);
            uint64_t appid = 0x6964000000000000ULL + (uint64_t)i;
            if (!send_bytes(fd, &appid, sizeof(appid)))
                break;
        }
    } catch (...) {
        for (int fd : fds)
            close(fd);
        throw;
    }
    r.connections = (int)fds.size();
    wait_for_threads(daemon.pid(), r.before.threads + r.connections);
    /* Let the threads settle into their first receive. */
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    r.held = daemon.stats();
    for (int fd : fds)
        close(fd);
    return r;
}

} // namespace trv_bench
