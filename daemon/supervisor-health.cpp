/*
 * What the health endpoint asks of the main process: whether a new
 * application could be served now, and the metrics of every process.
 */
#include "supervisor-health.h"
#include "routing.h"
#include "scrape.h"
#include "listener.h"
#include "rate-limit.h"
#include "socket.h"
#include "signals.h"

#include <stdio.h>

namespace supervision {

namespace {

std::string unhealthy(Supervisor &sv)
{
    char why[200];
    int64_t now = trv_rpc_monotonic_ns();
    if (pkcs11_socket == -1)
        return "not listening";
    if (trv_rpc_accept_backing_off())
        return "not accepting for a moment: out of descriptors or memory";
    if (serving_applications(sv) >= sv.settings->max_applications) {
        snprintf(why, sizeof(why), "%u applications are served already (PKCS11_DAEMON_MAX_APPLICATIONS)",
                 sv.settings->max_applications);
        return why;
    }
    if (sv.settings->spare_workers == 0)
        return "";
    /* A spare that has loaded the module takes the next application. */
    int64_t starting = 0;
    for (const Worker *w : sv.spares) {
        if (w->ready)
            return "";
        starting = std::max(starting, now - w->started);
    }
    if (sv.spares.empty() && sv.spare_retry_at > now)
        return "no spare worker: the last one could not start or load the module";
    /* A module that hangs in its loading leaves the spares starting for
     * ever; a new application would wait for them as long. */
    if (starting > (int64_t)sv.settings->first_request_timeout * 1000000000) {
        snprintf(why, sizeof(why), "no spare worker has loaded the module in %lld s",
                 (long long)(starting / 1000000000));
        return why;
    }
    return "";
}

bool stopping(Supervisor &sv)
{
    return sv.draining || !is_running;
}

bool listening(void)
{
    return pkcs11_socket != -1;
}

void scrape(Supervisor &sv, std::string *out)
{
    TrvMetricsTotals totals = sv.ended_totals;
    if (trv_rpc_metrics)
        trv_rpc_metrics_add(*trv_rpc_metrics, false, &totals);
    for (const auto &w : sv.workers)
        if (w->metrics)
            trv_rpc_metrics_add(*w->metrics, false, &totals);
    /* The handshake process counts among the live processes. */
    unsigned live = (unsigned)(sv.workers.size() + sv.handshake_processes.size());
    SupervisorFigures figures = {serving_applications(sv), live, sv.worker_starts, sv.worker_crashes};
    daemon_scrape(totals, &figures, out);
}

} // namespace

HealthSource health_source(Supervisor &sv)
{
    return {[&sv] { return unhealthy(sv); }, [&sv] { return stopping(sv); }, listening,
            [&sv](std::string *out) { scrape(sv, out); }};
}

} // namespace supervision
