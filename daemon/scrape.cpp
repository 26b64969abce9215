/*
 * Builds the metrics text in two parts: the supervisor's own figures when there are any, then the
 * summed totals. The totals arrive by value, so the counts added here stay in this copy and a
 * later scrape does not add them twice.
 */
#include "scrape.h"

#include "peer.h"
#include "trv-log.h"

#include <stdio.h>

namespace {

// Writes one metric as a HELP line, a TYPE line and its value, such as "trv_rpc_workers 3".
void figure(std::string *out, const char *name, const char *type, const char *help, uint64_t value)
{
    char line[320];
    int n = snprintf(line, sizeof(line), "# HELP %s %s\n# TYPE %s %s\n%s %llu\n", name, help, name, type, name,
                     (unsigned long long)value);
    // snprintf returns the length the whole text needs, so a metric that does not fit is left out
    // rather than cut.
    if (n > 0 && (size_t)n < sizeof(line))
        out->append(line, (size_t)n);
}

} // namespace

void daemon_scrape(TrvMetricsTotals totals, const SupervisorFigures *figures, std::string *out)
{
    /* Both are counted in this process: peers are checked where they are
     * accepted, and this process's log is its own. */
    totals.refused[TRV_REFUSED_ALLOW] += trv_rpc_allow_refusals.load(std::memory_order_relaxed);
    totals.trace_lines_dropped += trv_rpc_log_dropped_lines();
    if (figures) {
        figure(out, "trv_rpc_applications", "gauge", "Applications served now.", figures->applications);
        figure(out, "trv_rpc_workers", "gauge", "Worker processes now, the spare included.", figures->workers);
        figure(out, "trv_rpc_worker_starts_total", "counter", "Worker processes started.", figures->worker_starts);
        figure(out, "trv_rpc_worker_crashes_total", "counter",
               "Worker processes that ended by a signal or a failure, not because they were told to.",
               figures->worker_crashes);
    }
    trv_rpc_metrics_write(totals, out);
}
