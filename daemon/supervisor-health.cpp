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

#include <algorithm>

namespace supervision {

namespace {

/* A hold of the token lock that keeps new applications out: a spare's
 * C_Initialize that lasts (every call that changes the token waits for
 * it), or a call that changes the token while no spare is ready to take
 * the next application.  Empty when there is none. */
std::string token_lock_held(Supervisor &sv, int64_t now)
{
    TokenLockHolder holder;
    if (!daemon_token_lock_longest(sv.token_holders, &holder) ||
        now - holder.since <= (int64_t)kTokenLockTurnMs * 1000000)
        return "";
    bool spare_ready = std::any_of(sv.spares.begin(), sv.spares.end(), [](const Worker *w) { return w->initialized; });
    if (holder.call != TRV_RPC_CALL_C_Initialize && spare_ready)
        return "";
    std::string who = "worker " + std::to_string(holder.pid);
    for (const auto &w : sv.workers)
        if (w->pid == holder.pid)
            who += w->label.empty() ? " (a spare)" : " (application " + w->label + ")";
    const char *call = holder.call > 0 && holder.call < TRV_RPC_CALL_MAX ? trv_rpc_calls[holder.call].name : "a call";
    return "the token lock has been held for " + std::to_string((now - holder.since) / 1000000000) + " s by " +
           who + " in " + call + (holder.call == TRV_RPC_CALL_C_Initialize
                                      ? ": every call that may change the token waits for it"
                                      : ": no spare worker can initialise meanwhile");
}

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
    std::string held = token_lock_held(sv, now);
    if (!held.empty())
        return held;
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
