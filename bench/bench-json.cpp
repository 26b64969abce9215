/*
 * Each record of a run is written under its members' own names, so a key
 * in the file is the name of the field that holds it here.  A new record
 * or a new field needs one line below and nothing else on this side.
 */
#include "bench-json.h"

#include "bench-ops.h"

#include <nlohmann/json.hpp>

namespace trv_bench {

// Turns the results of a run into JSON text in two stages: the macros generate a converter for
// each record type, and results_json assembles the top-level document from those records and
// serialises it. The converters are found by argument-dependent lookup, so they must stay in the
// namespace of the record types. A record nested in another comes first, as CellStats does before
// CellRecord, so that its converter is already declared where the outer one uses it.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(MachineInfo, cores, cpus_allowed, cpu_model, kernel, load_before, load_after)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(CellStats, ops, warm_ops, ops_per_s, mean_us, p50_us, p99_us, error)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(CellRecord, mode, op, threads, stats, server_cpu_us_per_op, client_cpu_us_per_op)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ProcStats, rss_kb, hwm_kb, threads, cpu_s)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(TreeStats, processes, rss_kb, pss_kb, threads, cpu_s, main_rss_kb, main_pss_kb)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(IdleResult, connections, applications, before, held)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(QuietResult, calls, seconds, daemon_cpu_ms, application_cpu_ms, machine_idle_cpus,
                                   machine_cpus)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(DaemonRecord, name, at_end, idle, quiet)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(HeapRate, allocs, reallocs, frees, bytes)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(AllocSample, op, calls_per_op, ops, own, module)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SyscallCount, name, calls, errors)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SyscallSample, op, mode, calls_per_op, ops, seconds, daemon, app)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(LatencySummary, samples, p50_us, p99_us, mean_us, max_us)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(NewApplicationResult, daemon, isolated, spares, first_call, handshake, failures,
                                   unsettled)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ApplicationsHeld, applications, before, held)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ModuleFootprint, measured, rss_kb, pss_kb, bare_rss_kb, bare_pss_kb)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ApplicationsRecord, new_apps, held, footprint)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ModuleStartRow, name, path, latency, in_process, failures)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(TlsSetupResult, full, resumed, failures, not_resumed)

std::string results_json(const RunResults &r)
{
    // Starts as an explicit object so that a run without titles gives {} and not null.
    nlohmann::json titles = nlohmann::json::object();
    // A name that find_operation doesn't know gets no title but still appears under "ops".
    for (const std::string &op : r.ops)
        if (const Operation *known = find_operation(op))
            titles[op] = known->title;
    // The library makes an object of a braced list only if every element is a pair that starts
    // with a string; one entry of another shape would turn the whole list into an array. "modes"
    // is the full kModes, even when the run measured fewer, so a listed mode may have no cells.
    nlohmann::json j = {
        {"command", r.command},
        {"machine", r.machine},
        {"settings",
         {{"warmup_s", r.warmup_s},
          {"duration_s", r.duration_s},
          {"slow_duration_s", r.slow_duration_s},
          {"repeat", r.repeat},
          {"spin_cap_us", r.spin_cap_us}}},
        {"modes", kModes},
        {"threads", r.threads},
        {"ops", r.ops},
        {"op_titles", titles},
        {"cells", r.cells},
        {"daemons", r.daemons},
        {"allocs", r.allocs},
        {"syscalls", r.syscalls},
        {"applications", r.applications},
        {"tls_setup", r.tls_setup},
        {"module_starts", r.module_starts},
    };
    // Strings that aren't valid UTF-8, possible in the command line, make dump throw;
    // write_results calls this before the output file is opened, so an earlier file stays intact.
    return j.dump(1) + "\n";
}

} // namespace trv_bench
