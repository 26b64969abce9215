/*
 * Renders the measurements of separate applications as text, Markdown and JSON: how fast a new one
 * is served, what many held ones cost in memory, and what the module alone takes. The two readable
 * forms leave out the figures of a test that did not run, while the JSON writes its held and
 * footprint objects regardless and lets a count or a flag tell. Sizes arrive in KB; the readable
 * forms show MB and the JSON keeps KB. The Markdown memory table also draws on the daemon records,
 * for its idle connections.
 */
#include "bench-report-applications.h"

#include "bench-report-format.h"

namespace trv_bench {

namespace {

// Divides by 1024, not 1000: 51200 KB show as 50.0 MB.
double mb(double kb)
{
    return kb / 1024.0;
}

std::string latency_json(const LatencySummary &l)
{
    // The strings from json_number are temporaries that live until the whole expression is done,
    // so their c_str() pointers hold for the call.
    return printf_text("{\"samples\": %d, \"p50_us\": %s, \"p99_us\": %s, \"mean_us\": %s, \"max_us\": %s}",
                       l.samples, json_number(l.p50_us).c_str(), json_number(l.p99_us).c_str(),
                       json_number(l.mean_us).c_str(), json_number(l.max_us).c_str());
}

std::string memory_json(const TreeStats &t)
{
    // Shorter than the tree_json of the main report: threads and CPU time are left out.
    return printf_text("{\"processes\": %d, \"rss_kb\": %ld, \"pss_kb\": %ld, \"main_rss_kb\": %ld}", t.processes,
                       t.rss_kb, t.pss_kb, t.main_rss_kb);
}

/* How the daemon serves a new application. */
std::string served_by(const NewApplicationResult &n)
{
    // The plural follows the count: "1 spare worker", but "0 spare workers" and "2 spare workers".
    // In shared mode the spare count is not shown.
    return n.isolated ? printf_text("%d spare worker%s", n.spares, n.spares == 1 ? "" : "s") : "shared mode";
}

std::string new_apps_text(const RunResults &r)
{
    // One line per probed daemon. Without a probe the string stays empty, which applications_text
    // relies on to drop its heading.
    std::string out;
    for (const NewApplicationResult &n : r.applications.new_apps)
        out += printf_text("new application, %-8s (%s): first C_GetInfo answered after p50 %.0f us, p99 %.0f "
                           "us, mean %.0f us, max %.0f us over %d applications; handshake alone p50 %.0f us, p99 "
                           "%.0f us; %d failed, %d unsettled\n",
                           n.daemon.c_str(), served_by(n).c_str(), n.first_call.p50_us, n.first_call.p99_us,
                           n.first_call.mean_us, n.first_call.max_us, n.first_call.samples, n.handshake.p50_us,
                           n.handshake.p99_us, n.failures, n.unsettled);
    return out;
}

std::string held_text(const RunResults &r)
{
    const ApplicationsHeld &h = r.applications.held;
    // Zero applications mark a test that was skipped; there is no share per application to work
    // out then.
    if (h.applications == 0)
        return "";
    PerApplication per = per_application(h.before, h.held, h.applications);
    return printf_text("%d applications, one connection each: %d processes, RSS %.1f MB, PSS %.1f MB (before: %d "
                       "processes, RSS %.1f MB, PSS %.1f MB); per application RSS %.2f MB, PSS %.2f MB\n",
                       h.applications, h.held.processes, mb(h.held.rss_kb), mb(h.held.pss_kb), h.before.processes,
                       mb(h.before.rss_kb), mb(h.before.pss_kb), mb(per.rss_kb), mb(per.pss_kb));
}

std::string footprint_text(const RunResults &r)
{
    const ModuleFootprint &f = r.applications.footprint;
    if (!f.measured)
        return "";
    return printf_text("module in a bare process: RSS %.2f MB, PSS %.2f MB; the bare process alone RSS %.2f MB, PSS "
                       "%.2f MB\n",
                       mb(f.rss_kb), mb(f.pss_kb), mb(f.bare_rss_kb), mb(f.bare_pss_kb));
}

} // namespace

std::string applications_text(const RunResults &r)
{
    // Each part is empty when it was not measured, so the heading appears only if at least one of
    // them has something to say.
    std::string body = new_apps_text(r) + held_text(r) + footprint_text(r);
    return body.empty() ? "" : "\n== applications (Unix-domain socket, each application its own worker)\n" + body;
}

std::string applications_markdown(const RunResults &r)
{
    std::string out;
    const ApplicationsRecord &a = r.applications;
    if (!a.new_apps.empty()) {
        // The header, the rule and the rows below each have eight cells; a new column has to go
        // into all three.
        out += "\n| new application (Unix socket) | applications | p50 | p99 | mean | max | handshake p50 | "
               "handshake p99 |\n|---|---:|---:|---:|---:|---:|---:|---:|\n";
        for (const NewApplicationResult &n : a.new_apps)
            out += printf_text("| %s (%s) | %d | %.0f us | %.0f us | %.0f us | %.0f us | %.0f us | %.0f us |\n",
                               n.daemon.c_str(), served_by(n).c_str(), n.first_call.samples, n.first_call.p50_us,
                               n.first_call.p99_us, n.first_call.mean_us, n.first_call.max_us, n.handshake.p50_us,
                               n.handshake.p99_us);
    }
    // Held applications, the module's footprint and the idle connections share this table, so its
    // header comes before the checks for each of them.
    out += "\n| memory | processes | RSS | PSS |\n|---|---:|---:|---:|\n";
    const ApplicationsHeld &h = a.held;
    if (h.applications) {
        PerApplication per = per_application(h.before, h.held, h.applications);
        out += printf_text("| daemon without applications (main process and spare) | %d | %.1f MB | %.1f MB |\n",
                           h.before.processes, mb(h.before.rss_kb), mb(h.before.pss_kb));
        out += printf_text("| %d applications, one connection each | %d | %.1f MB | %.1f MB |\n", h.applications,
                           h.held.processes, mb(h.held.rss_kb), mb(h.held.pss_kb));
        // The process cell stays blank: a share per application has no process count of its own.
        out += printf_text("| per application | | %.2f MB | %.2f MB |\n", mb(per.rss_kb), mb(per.pss_kb));
    }
    if (a.footprint.measured) {
        out += printf_text("| the module initialised in a bare process | 1 | %.2f MB | %.2f MB |\n",
                           mb(a.footprint.rss_kb), mb(a.footprint.pss_kb));
        out += printf_text("| the bare process without the module | 1 | %.2f MB | %.2f MB |\n",
                           mb(a.footprint.bare_rss_kb), mb(a.footprint.bare_pss_kb));
    }
    // One row per daemon that ran the idle test. The sizes before the connections were opened go
    // into the label, RSS first and then PSS, like the columns that hold the later ones.
    for (const DaemonRecord &d : r.daemons)
        if (d.idle.connections)
            out +=
                printf_text("| %s: %d idle connections of %d applications (before: %.1f MB, %.1f MB) | %d | %.1f MB "
                            "| %.1f MB |\n",
                            d.name.c_str(), d.idle.connections, d.idle.applications, mb(d.idle.before.rss_kb),
                            mb(d.idle.before.pss_kb), d.idle.held.processes, mb(d.idle.held.rss_kb),
                            mb(d.idle.held.pss_kb));
    return out;
}

std::string applications_json(const RunResults &r)
{
    const ApplicationsRecord &a = r.applications;
    std::string out = "{\"new_applications\": [";
    for (size_t i = 0; i < a.new_apps.size(); ++i) {
        const NewApplicationResult &n = a.new_apps[i];
        // A comma follows each entry but the last, as JSON allows none before the closing bracket:
        // with three entries, after the first and the second.
        out += "{\"daemon\": " + json_string(n.daemon) +
               printf_text(", \"isolated\": %s, \"spares\": %d, ", n.isolated ? "true" : "false", n.spares) +
               "\"first_call\": " + latency_json(n.first_call) + ", \"handshake\": " + latency_json(n.handshake) +
               printf_text(", \"failures\": %d, \"unsettled\": %d}", n.failures, n.unsettled) +
               (i + 1 < a.new_apps.size() ? ", " : "");
    }
    // This piece closes the list of new applications and then writes the held object even for 0
    // applications, so the keys stay the same from run to run.
    out += printf_text("], \"held\": {\"applications\": %d, \"before\": ", a.held.applications) +
           memory_json(a.held.before) + ", \"held\": " + memory_json(a.held.held) + "}";
    const ModuleFootprint &f = a.footprint;
    // The two closing braces end the footprint object and then the whole object opened at the top.
    out += printf_text(", \"footprint\": {\"measured\": %s, \"rss_kb\": %ld, \"pss_kb\": %ld, \"bare_rss_kb\": %ld, "
                       "\"bare_pss_kb\": %ld}}",
                       f.measured ? "true" : "false", f.rss_kb, f.pss_kb, f.bare_rss_kb, f.bare_pss_kb);
    return out;
}

} // namespace trv_bench
