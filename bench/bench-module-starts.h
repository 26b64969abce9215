/*
 * What an application pays to get a module ready, directly and through
 * the daemon: a process that finalises and initialises again (the
 * in-process cycle), new processes one after another, and a burst of new
 * processes at once.  Each process is trv-bench-module-start, so the
 * module is loaded by a process of its own as a command-line tool loads
 * it.
 */
#ifndef TRV_BENCH_MODULE_STARTS_H
#define TRV_BENCH_MODULE_STARTS_H

#include "bench-applications.h"

#include <string>
#include <vector>

namespace trv_bench {

/* Row names, which the report's targets look for. */
inline constexpr const char *kInProcessCycle = "in-process cycle";
inline constexpr const char *kBackToBack = "new processes back to back";
inline constexpr const char *kTenMsApart = "new processes 10 ms apart";
inline constexpr const char *kBurstOfEight = "burst of 8, the eighth ready";

struct ModuleStartRow {
    std::string name;
    std::string path; /* "direct" (the module itself) or "daemon" (the client module) */
    /* In-process cycle: one cycle.  New processes: from the spawn to the
     * first C_GetInfo's answer.  Burst: from the first spawn to the last
     * process's answer. */
    LatencySummary latency;
    /* New processes: from before the dlopen to the answer, in the process. */
    LatencySummary in_process;
    int failures = 0;
};

/* How the rows are measured: `starter` is trv-bench-module-start; `module`
 * the module itself, `client` the client module and `address` the
 * daemon's (a daemon with default settings); `settle` waits until the
 * daemon is quiet again. */
struct ModuleStartSetup {
    std::string starter, module, client, address;
    const ProbeDaemon *daemon = nullptr;
    int count = 0;  /* cycles, processes per row, and bursts / 8 */
};

std::vector<ModuleStartRow> measure_module_starts(const ModuleStartSetup &s);

} // namespace trv_bench

#endif
