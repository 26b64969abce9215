/*
 * Everything one benchmark run measured, as its results file holds it.
 */
#ifndef TRV_BENCH_RESULTS_H
#define TRV_BENCH_RESULTS_H

#include "bench-applications.h"
#include "bench-idle.h"
#include "bench-module-starts.h"
#include "bench-probes.h"
#include "bench-runner.h"
#include "bench-tls-setup.h"

#include <string>
#include <vector>

namespace trv_bench {

/* The modes in the order the reports show them (the results file names
 * them in this order). */
extern const std::vector<std::string> kModes;
/* "tcp" or "unix": the socket type of a daemon or floor mode. */
std::string socket_of(const std::string &mode);
/* nospin-tcp, nospin-tls, nospin-unix: a daemon and the client module with
 * PKCS11_DAEMON_SPIN=0, beside the same modes spinning (the default). */
bool is_nospin_mode(const std::string &mode);
/* floor-tcp and floor-unix (blocking receives), floor-spin-tcp and
 * floor-spin-unix (both ends spin before a receive blocks, as the daemon
 * and the client module do). */
bool is_floor_mode(const std::string &mode);
bool floor_spins(const std::string &mode);

struct CellRecord {
    std::string mode;
    std::string op;
    int threads = 0;
    CellStats stats;
    /* The CPU time of the daemon (all its processes) or the floor server
     * (floor-*) over the cell, warm-up included, per operation; 0 for
     * direct. */
    double server_cpu_us_per_op = 0;
    /* The CPU time of the benchmark's own process over the cell, warm-up
     * included, per operation: the application's side, that is the module
     * in-process (direct), the client module (tcp, unix) or the floor's
     * client. */
    double client_cpu_us_per_op = 0;
};

struct DaemonRecord {
    std::string name;   /* the mode: "tcp", "unix", "shared-tcp", "shared-unix" */
    /* After every cell: the main process's peak RSS, and the CPU time of
     * all the daemon's processes, the workers that have ended included. */
    ProcStats at_end;
    IdleResult idle;    /* connections == 0 when the idle test was skipped */
    QuietResult quiet;  /* calls == 0 when not measured (nospin and shared daemons) */
};

struct MachineInfo {
    long cores = 0;
    long cpus_allowed = 0; /* the CPUs this run may use (taskset) */
    std::string cpu_model;
    std::string kernel;
    std::string load_before; /* /proc/loadavg at the start */
    std::string load_after;
};

struct RunResults {
    MachineInfo machine;
    std::string command;
    double warmup_s = 0, duration_s = 0, slow_duration_s = 0;
    int repeat = 1; /* runs per cell, the median kept */
    std::string spin_cap_us; /* PKCS11_DAEMON_SPIN of the spinning modes */
    std::vector<int> threads;
    std::vector<std::string> ops;
    std::vector<CellRecord> cells;
    std::vector<DaemonRecord> daemons;
    std::vector<AllocSample> allocs;
    std::vector<SyscallSample> syscalls;
    ApplicationsRecord applications;
    /* Modules got ready: the in-process cycle, new processes, bursts. */
    std::vector<ModuleStartRow> module_starts;
    /* The tls mode's connection set-ups (samples 0 when not measured). */
    TlsSetupResult tls_setup;
};

} // namespace trv_bench

#endif
