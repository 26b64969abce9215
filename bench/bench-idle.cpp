/*
 * Measures what a daemon costs while no calls arrive. One probe holds many handshaken connections
 * open and compares the process tree's figures before and during; the other makes a burst of
 * calls, then sleeps and takes the CPU time that this process, the daemon's processes and the
 * machine used meanwhile. Both work on differences between two readings, so anything else running
 * in between ends up in the result.
 */
#include "bench-idle.h"

#include "bench-ops.h"
#include "bench-pkcs11.h"
#include "bench-wire.h"
#include "spin.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sched.h>
#include <sys/resource.h>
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
            // Ids repeat in turn: 10 connections over 4 applications use offsets 0 1 2 3 0 1 2 3 0
            // 1. It takes applications >= 1, and count >= applications for the worker number
            // awaited below to be reached.
            int fd = connect_as_application(daemon.endpoint(), first_appid + (uint64_t)(i % applications), &buf);
            if (fd < 0)
                break;
            fds.push_back(fd);
        }
    } catch (...) {
        // The descriptors are plain integers that nothing closes during unwinding, so they are
        // closed here before the exception goes on.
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

namespace {

double own_cpu_ms()
{
    // Covers all threads of this process, user and system time together; 1 s plus 250000 us gives
    // 1250 ms.
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

/* /proc/stat for the CPUs this process may run on, as the spin reads it. */
bool machine_cpu_times(TrvCpuTimes *out)
{
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0)
        return false;
    std::ifstream in("/proc/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return trv_spin_parse_cpu_times(text.data(), text.size(), allowed, out);
}

} // namespace

QuietResult measure_quiet(const DaemonProcess &daemon, Pkcs11Target &target, int calls, double seconds)
{
    const Operation *op = find_operation("session-info");
    if (!op)
        throw SetupError("no operation named session-info");
    OpContext ctx(target.f(), target.session(0), target.keys());
    for (int i = 0; i < calls; ++i) {
        CK_RV rv = op->run(ctx);
        if (rv != CKR_OK)
            check_rv(rv, op->name);
    }
    QuietResult r;
    r.calls = calls;
    TrvCpuTimes machine_before, machine_after;
    bool machine = machine_cpu_times(&machine_before);
    // The daemon is read before this process's own time, the reverse of the order after the sleep,
    // so the cost of both /proc walks stays outside the application's figure.
    double daemon_before = read_tree_stats(daemon.pid()).cpu_s, own_before = own_cpu_ms();
    auto begin = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // A sleep may overrun, so the time that really passed is reported rather than the one asked
    // for.
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    /* This process's own first: reading the daemon's processes costs it
     * CPU time of its own. */
    r.application_cpu_ms = own_cpu_ms() - own_before;
    r.daemon_cpu_ms = (read_tree_stats(daemon.pid()).cpu_s - daemon_before) * 1e3;
    if (machine && machine_cpu_times(&machine_after)) {
        // A negative value is handed on as -1 rather than scaled; otherwise thousandths become
        // CPUs, 2500 giving 2.5. If either machine reading failed, both machine fields keep their
        // defaults.
        int millicpus = trv_spin_idle_millicpus(machine_before, machine_after);
        r.machine_idle_cpus = millicpus < 0 ? -1 : millicpus / 1000.0;
        r.machine_cpus = machine_after.cpus;
    }
    return r;
}

} // namespace trv_bench
