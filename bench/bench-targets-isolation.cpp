/*
 * The targets of application isolation, checked against one run: every
 * application served by a worker process of its own may cost a call no
 * more than a few per cent against one shared module instance, a new
 * application must get its first answer quickly while a spare worker is
 * ready, and a worker may cost little more memory than the module itself
 * does in a bare process.
 */
#include "bench-results.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace trv_bench {

namespace {

/* Application mode against shared mode, per call: throughput at least,
 * and p50 latency at most, this far from the shared mode's. */
constexpr double kPerCallTolerance = 0.05;
/* A new application's connect, handshake and first C_GetInfo with the
 * spare worker ready, on the Unix-domain socket. */
constexpr double kNewApplicationLimitUs = 1000;
constexpr const char *kSpareDaemon = "spare";
/* Back to back: each application connecting as the one before has gone. */
constexpr double kBackToBackLimitUs = 2000;
bool back_to_back(const NewApplicationResult &n)
{
    return n.daemon.size() > 13 && n.daemon.compare(n.daemon.size() - 13, 13, ", back to back") == 0;
}
/* What a worker may cost beyond the module loaded and initialised in a
 * bare process. */
constexpr double kWorkerExtraLimitKb = 2 * 1024;

const char *const kSockets[] = {"tcp", "unix"};

std::string fmt(const char *format, double a, double b = 0, double c = 0, double d = 0)
{
    char text[240];
    snprintf(text, sizeof(text), format, a, b, c, d);
    return text;
}

std::string percent(double tolerance)
{
    return fmt("%.0f %%", tolerance * 100);
}

TargetCheck per_call(const RunResults &r, const std::string &op, int n, const std::string &socket)
{
    TargetCheck t;
    t.target = op + " via " + socket + ", " + std::to_string(n) + " thread(s): application mode within " +
               percent(kPerCallTolerance) + " of shared-" + socket + " (ops/s and p50)";
    const CellRecord *app = r.find(socket, op, n);
    const CellRecord *shared = r.find("shared-" + socket, op, n);
    if (!app || !shared)
        return t;
    double ops = app->stats.ops_per_s / shared->stats.ops_per_s;
    double p50 = app->stats.p50_us / shared->stats.p50_us;
    t.measured = fmt("%.0f vs %.0f ops/s = %.3f x; p50 %.1f us vs ", app->stats.ops_per_s, shared->stats.ops_per_s,
                     ops, app->stats.p50_us) +
                 fmt("%.1f us = %.3f x", shared->stats.p50_us, p50);
    t.verdict = ops >= 1 - kPerCallTolerance && p50 <= 1 + kPerCallTolerance ? Verdict::Met : Verdict::NotMet;
    return t;
}

/* Over every cell that ran in both modes: one cell moves by more than the
 * tolerance between runs on a busy machine, the mean of many much less. */
TargetCheck per_call_overall(const RunResults &r)
{
    TargetCheck t;
    t.target = "every cell: geometric mean of application over shared mode ops/s >= " +
               fmt("%.2f", 1 - kPerCallTolerance) + ", of p50 <= " + fmt("%.2f", 1 + kPerCallTolerance);
    double log_ops = 0, log_p50 = 0;
    int cells = 0;
    for (const std::string &op : r.ops)
        for (int n : r.threads)
            for (const char *socket : kSockets) {
                const CellRecord *app = r.find(socket, op, n);
                const CellRecord *shared = r.find(std::string("shared-") + socket, op, n);
                if (!app || !shared)
                    continue;
                log_ops += std::log(app->stats.ops_per_s / shared->stats.ops_per_s);
                log_p50 += std::log(app->stats.p50_us / shared->stats.p50_us);
                ++cells;
            }
    if (!cells)
        return t;
    double ops = std::exp(log_ops / cells), p50 = std::exp(log_p50 / cells);
    t.measured = fmt("%.0f cells: ops/s %.3f x, p50 %.3f x", cells, ops, p50);
    t.verdict = ops >= 1 - kPerCallTolerance && p50 <= 1 + kPerCallTolerance ? Verdict::Met : Verdict::NotMet;
    return t;
}

std::vector<TargetCheck> new_application(const RunResults &r)
{
    std::vector<TargetCheck> checks;
    for (const NewApplicationResult &n : r.applications.new_apps) {
        if (back_to_back(n)) {
            TargetCheck t;
            t.target = fmt("new applications back to back (each as the one before has gone), %.0f spare workers, "
                           "Unix socket: connect, handshake and first C_GetInfo, p50 <= %.0f us",
                           (double)n.spares, kBackToBackLimitUs);
            if (n.first_call.samples > 0) {
                t.measured = fmt("p50 %.0f us, p99 %.0f us over %.0f applications (", n.first_call.p50_us,
                                 n.first_call.p99_us, n.first_call.samples) +
                             fmt("%.0f failed)", n.failures);
                t.verdict = n.first_call.p50_us <= kBackToBackLimitUs && n.failures == 0 ? Verdict::Met
                                                                                         : Verdict::NotMet;
            }
            checks.push_back(t);
            continue;
        }
        if (n.daemon != kSpareDaemon)
            continue;
        for (bool p99 : {false, true}) {
            TargetCheck t;
            t.target = std::string("a new application with the spare worker ready, Unix socket: connect, handshake "
                                   "and first C_GetInfo, ") +
                       (p99 ? "p99" : "p50") + fmt(" < %.0f us", kNewApplicationLimitUs);
            if (n.first_call.samples == 0) {
                checks.push_back(t);
                continue;
            }
            double v = p99 ? n.first_call.p99_us : n.first_call.p50_us;
            t.measured = fmt("p50 %.0f us, p99 %.0f us over %.0f applications (", n.first_call.p50_us,
                             n.first_call.p99_us, n.first_call.samples) +
                         fmt("%.0f failed)", n.failures);
            for (const NewApplicationResult &other : r.applications.new_apps)
                if (other.daemon != kSpareDaemon && !back_to_back(other))
                    t.measured += "; " + other.daemon +
                                  fmt(": p50 %.0f us, p99 %.0f us", other.first_call.p50_us, other.first_call.p99_us);
            t.verdict = v < kNewApplicationLimitUs && n.failures == 0 ? Verdict::Met : Verdict::NotMet;
            checks.push_back(t);
        }
    }
    return checks;
}

std::string worker_limit_text()
{
    return fmt("the module's RSS in a bare process + %.0f MB", kWorkerExtraLimitKb / 1024);
}

TargetCheck worker_memory(const RunResults &r)
{
    const ApplicationsHeld &h = r.applications.held;
    const ModuleFootprint &f = r.applications.footprint;
    TargetCheck t;
    t.target = std::to_string(h.applications) +
               " applications with one connection each: RSS per worker <= " + worker_limit_text();
    if (!h.applications || !f.measured)
        return t;
    PerApplication per = per_application(h.before, h.held, h.applications);
    t.measured = fmt("%.2f MB per application (PSS %.2f MB) vs the module in a bare process %.2f MB (PSS %.2f MB)",
                     per.rss_kb / 1024, per.pss_kb / 1024, f.rss_kb / 1024.0, f.pss_kb / 1024.0) +
                 fmt(": %+.2f MB", (per.rss_kb - f.rss_kb) / 1024);
    t.verdict = per.rss_kb <= f.rss_kb + kWorkerExtraLimitKb ? Verdict::Met : Verdict::NotMet;
    return t;
}

const DaemonRecord *daemon_named(const RunResults &r, const std::string &name)
{
    for (const DaemonRecord &d : r.daemons)
        if (d.name == name)
            return &d;
    return nullptr;
}

/* The idle connections' own cost is what the shared daemon paid for the
 * same connections; what the application mode adds beyond it is the
 * workers'. */
TargetCheck idle_worker_memory(const RunResults &r, const std::string &socket)
{
    TargetCheck t;
    const DaemonRecord *app = daemon_named(r, socket);
    const DaemonRecord *shared = daemon_named(r, "shared-" + socket);
    const ModuleFootprint &f = r.applications.footprint;
    if (!app || !shared || !app->idle.connections)
        return t;
    int apps = app->idle.applications;
    t.target = std::to_string(app->idle.connections) + " idle connections of " + std::to_string(apps) +
               " applications via " + socket + ": RSS per worker beyond shared-" + socket +
               "'s for the same connections <= " + worker_limit_text();
    if (!f.measured || shared->idle.connections != app->idle.connections)
        return t;
    PerApplication a = per_application(app->idle.before, app->idle.held, apps);
    PerApplication s = per_application(shared->idle.before, shared->idle.held, apps);
    double extra = a.rss_kb - s.rss_kb;
    t.measured = fmt("%.1f MB held (%.1f MB before) vs shared %.1f MB (%.1f MB before): ",
                     app->idle.held.rss_kb / 1024.0, app->idle.before.rss_kb / 1024.0,
                     shared->idle.held.rss_kb / 1024.0, shared->idle.before.rss_kb / 1024.0) +
                 fmt("%.2f MB per worker (PSS %.2f MB) vs the module in a bare process %.2f MB", extra / 1024,
                     (a.pss_kb - s.pss_kb) / 1024, f.rss_kb / 1024.0);
    t.verdict = extra <= f.rss_kb + kWorkerExtraLimitKb ? Verdict::Met : Verdict::NotMet;
    return t;
}

} // namespace

void add_isolation_targets(const RunResults &r, std::vector<TargetCheck> *checks)
{
    for (const std::string &op : r.ops)
        for (int n : r.threads)
            for (const char *socket : kSockets)
                if (r.find(socket, op, n) || r.find(std::string("shared-") + socket, op, n))
                    checks->push_back(per_call(r, op, n, socket));
    checks->push_back(per_call_overall(r));
    for (TargetCheck &t : new_application(r))
        checks->push_back(t);
    checks->push_back(worker_memory(r));
    for (const char *socket : kSockets) {
        TargetCheck t = idle_worker_memory(r, socket);
        if (!t.target.empty())
            checks->push_back(t);
    }
}

} // namespace trv_bench
