/*
 * Renders one RunResults as text, CSV, JSON or Markdown; each public function builds its whole
 * document as a string and leaves the results unchanged. ratios_of sets a daemon cell against the
 * cells of other modes with the same operation and thread count, and all four formats use it, so
 * they agree on the figures. A ratio of 0 stands for one that was not taken, and each format shows
 * that in its own way. The verdicts come from check_targets and appear in every format but the
 * CSV.
 */
#include "bench-report.h"

#include "bench-ops.h"
#include "bench-report-applications.h"
#include "bench-report-format.h"

namespace trv_bench {

namespace {

const char *op_title(const std::string &name)
{
    const Operation *op = find_operation(name);
    // An unknown name gives an empty title, so the table is still printed under the bare name.
    return op ? op->title : "";
}

/* The ratios the tables show next to a daemon cell: throughput over direct
 * and over the floor of the same socket type, and p50 over that floor; for
 * the application modes also throughput and p50 over the shared mode of
 * the same socket type. */
struct Ratios {
    // 0 means not taken: no cell to compare with, or a mode that gets no such ratio.
    double over_direct = 0, over_floor = 0, p50_over_floor = 0;
    double over_shared = 0, p50_over_shared = 0;
};

// Suppose a unix cell does 50000 operations a second where direct does 200000 and floor-unix
// 100000: over_direct is 0.25 and over_floor 0.5. With a p50 of 160 us against the floor's 80 us,
// p50_over_floor is 2. Throughput ratios are thus better when higher, p50 ratios when lower.
Ratios ratios_of(const RunResults &r, const CellRecord &c)
{
    Ratios x;
    if (!is_daemon_mode(c.mode))
        return x;
    // A mode left out of the run gives a null pointer here, and the ratio keeps its 0.
    if (const CellRecord *d = r.find("direct", c.op, c.threads))
        x.over_direct = c.stats.ops_per_s / d->stats.ops_per_s;
    if (const CellRecord *f = r.find("floor-" + socket_of(c.mode), c.op, c.threads)) {
        x.over_floor = c.stats.ops_per_s / f->stats.ops_per_s;
        x.p50_over_floor = c.stats.p50_us / f->stats.p50_us;
    }
    // Holds only for a mode named by its bare socket type, such as unix; this keeps shared-unix
    // from being measured against itself.
    if (c.mode == socket_of(c.mode))
        if (const CellRecord *sh = r.find("shared-" + c.mode, c.op, c.threads)) {
            x.over_shared = c.stats.ops_per_s / sh->stats.ops_per_s;
            x.p50_over_shared = c.stats.p50_us / sh->stats.p50_us;
        }
    return x;
}

std::string proc_json(const ProcStats &s)
{
    return printf_text("{\"rss_kb\": %ld, \"hwm_kb\": %ld, \"threads\": %ld, \"cpu_s\": %s}", s.rss_kb, s.hwm_kb,
                       s.threads, json_number(s.cpu_s).c_str());
}

std::string tree_json(const TreeStats &s)
{
    return printf_text("{\"processes\": %d, \"rss_kb\": %ld, \"pss_kb\": %ld, \"threads\": %ld, \"cpu_s\": %s, "
                       "\"main_rss_kb\": %ld}",
                       s.processes, s.rss_kb, s.pss_kb, s.threads, json_number(s.cpu_s).c_str(), s.main_rss_kb);
}

std::string heap_json(const HeapRate &h)
{
    return "{\"allocs\": " + json_number(h.allocs) + ", \"reallocs\": " + json_number(h.reallocs) +
           ", \"frees\": " + json_number(h.frees) + ", \"bytes\": " + json_number(h.bytes) + "}";
}

std::string counts_json(const std::vector<SyscallCount> &counts)
{
    // The call names become the keys, in the order of strace's table; an empty list gives {}. The
    // cast makes the count match %llu whatever type stands behind uint64_t.
    std::string out = "{";
    for (size_t j = 0; j < counts.size(); ++j)
        out += json_string(counts[j].name) + printf_text(": %llu", (unsigned long long)counts[j].calls) +
               (j + 1 < counts.size() ? ", " : "");
    return out + "}";
}

std::string machine_text(const RunResults &r)
{
    // Made in two calls, since each printf_text result is limited in length on its own.
    return printf_text("machine: %ld cores (%ld allowed to this run), %s, Linux %s\nload average before: %s, after: "
                       "%s\n",
                       r.machine.cores, r.machine.cpus_allowed, r.machine.cpu_model.c_str(), r.machine.kernel.c_str(), r.machine.load_before.c_str(),
                       r.machine.load_after.c_str()) +
           printf_text("cell: %.2f s warm-up, %.2f s measured (%.2f s for the slow operations), median of %d "
                       "run(s); spinning modes PKCS11_DAEMON_SPIN=%s\n",
                       r.warmup_s, r.duration_s, r.slow_duration_s, r.repeat, r.spin_cap_us.c_str());
}

std::string cell_table_text(const RunResults &r, const std::string &op)
{
    std::string out = "\n== " + op + ": " + op_title(op) + "\n";
    // The column widths here and in the row format below belong together; a change to one needs
    // the same change in the other.
    out += printf_text("%7s  %-11s %11s %9s %9s %8s %7s %9s %8s %10s %10s\n", "threads", "mode", "ops/s", "p50 us",
                       "p99 us", "/direct", "/floor", "p50/floor", "/shared", "server us", "client us");
    // Rows come in the order of r.threads and then of kModes, whatever the order of r.cells. A
    // cell whose mode is not in kModes, or whose thread count is not in r.threads, does not show.
    for (int n : r.threads)
        for (const std::string &mode : kModes)
            for (const CellRecord &c : r.cells) {
                if (c.op != op || c.threads != n || c.mode != mode)
                    continue;
                // A failed cell shows its error in place of the figures, and no ratios are worked
                // out for it.
                if (!c.stats.error.empty()) {
                    out += printf_text("%7d  %-11s failed: %s\n", n, mode.c_str(), c.stats.error.c_str());
                    continue;
                }
                Ratios x = ratios_of(r, c);
                // The ratios and the server time go in as strings, so that a missing value leaves
                // a padded blank and the columns stay aligned. Direct mode has no server, hence no
                // server time. The p50 ratio over the shared mode is not in this table, only in
                // the CSV and the JSON.
                out += printf_text("%7d  %-11s %11.0f %9.1f %9.1f %8s %7s %9s %8s %10s %10.1f\n", n, mode.c_str(),
                                   c.stats.ops_per_s, c.stats.p50_us, c.stats.p99_us,
                                   ratio_text(x.over_direct).c_str(), ratio_text(x.over_floor).c_str(),
                                   ratio_text(x.p50_over_floor).c_str(), ratio_text(x.over_shared).c_str(),
                                   mode != "direct" ? printf_text("%.1f", c.server_cpu_us_per_op).c_str() : "",
                                   c.client_cpu_us_per_op);
            }
    return out;
}

std::string daemons_text(const RunResults &r)
{
    std::string out = "\n== daemons\n";
    for (const DaemonRecord &d : r.daemons) {
        out += printf_text("%-11s main process's peak RSS (VmHWM) %.1f MB, CPU time %.2f s (utime+stime, all "
                           "processes)\n",
                           d.name.c_str(), d.at_end.hwm_kb / 1024.0, d.at_end.cpu_s);
        // 0 connections mark a daemon without an idle test. These sizes are for the process tree,
        // with the processes counted, while the peak above is the main process's alone.
        if (d.idle.connections)
            out += printf_text("            %d idle connections of %d applications: RSS %.1f MB (before %.1f MB), "
                               "PSS %.1f MB (before %.1f MB), %d processes, %ld threads\n",
                               d.idle.connections, d.idle.applications, d.idle.held.rss_kb / 1024.0,
                               d.idle.before.rss_kb / 1024.0, d.idle.held.pss_kb / 1024.0,
                               d.idle.before.pss_kb / 1024.0, d.idle.held.processes, d.idle.held.threads);
    }
    return out;
}

std::string allocs_text(const RunResults &r)
{
    if (r.allocs.empty())
        return "";
    std::string out = "\n== heap calls per operation, steady stream on one connection (unix)\n";
    // Four columns for the daemon's own code but three for the module: the module's bytes are
    // given only in the JSON.
    out += printf_text("%-15s %5s | %8s %8s %8s %9s | %8s %8s %8s\n", "op", "reqs", "d.alloc", "d.realloc",
                       "d.free", "d.bytes", "m.alloc", "m.realloc", "m.free");
    for (const AllocSample &a : r.allocs)
        out += printf_text("%-15s %5zu | %8.2f %8.2f %8.2f %9.0f | %8.2f %8.2f %8.2f\n", a.op.c_str(),
                           a.calls_per_op, a.own.allocs, a.own.reallocs, a.own.frees, a.own.bytes, a.module.allocs,
                           a.module.reallocs, a.module.frees);
    out += "(d. = the daemon's own code, m. = the module, its libraries and the C++ runtime)\n";
    return out;
}

std::string counts_text(const char *who, const std::vector<SyscallCount> &counts, double requests)
{
    std::string out = printf_text("  %s:", who);
    // Calls are divided by requests: 10000 calls over 5000 requests print as 2.000, and 0.010 is a
    // call made once in 100 requests.
    for (const SyscallCount &c : counts)
        out += printf_text(" %s %.3f", c.name.c_str(), (double)c.calls / requests);
    return out + "\n";
}

std::string syscalls_text(const RunResults &r)
{
    if (r.syscalls.empty())
        return "";
    std::string out = "\n== system calls per request (strace -f -c), one thread\n";
    for (const SyscallSample &s : r.syscalls) {
        // An operation may send several requests: 5000 operations of 3 requests each make 15000.
        // Dividing by requests makes such operations comparable with those that send one.
        double requests = (double)s.ops * (double)s.calls_per_op;
        out += printf_text("%s %s: %d operations, %.0f requests, %.2f s traced\n", s.op.c_str(), s.mode.c_str(),
                           s.ops, requests, s.seconds);
        // In direct mode the daemon's list is empty and its line is left out; the calls of this
        // process are then labelled as the module's, which runs inside it.
        if (!s.daemon.empty())
            out += counts_text("daemon     ", s.daemon, requests);
        out += counts_text(s.mode == "direct" ? "module     " : "application", s.app, requests);
    }
    return out;
}

std::string targets_text(const RunResults &r)
{
    std::string out = "\n== targets\n";
    // check_targets delivers the wording and the verdict; only the layout is decided here.
    for (const TargetCheck &t : check_targets(r))
        out += printf_text("[%s] %s\n        %s\n", verdict_text(t.verdict), t.target.c_str(), t.measured.c_str());
    return out;
}

} // namespace

std::string text_report(const RunResults &r)
{
    std::string out = "trv-bench: " + r.command + "\n" + machine_text(r);
    // One table for each operation in r.ops, in that order, followed by the sections on the whole
    // run. Sections for heap and system calls vanish when nothing was counted.
    for (const std::string &op : r.ops)
        out += cell_table_text(r, op);
    out += daemons_text(r) + applications_text(r) + allocs_text(r) + syscalls_text(r) + targets_text(r);
    return out;
}

std::string csv_report(const RunResults &r)
{
    // The header names 17 columns, and the row format below must list the same 17 in the same
    // order.
    std::string out = "mode,op,threads,ops,warm_ops,ops_per_s,mean_us,p50_us,p99_us,over_direct,over_floor,"
                      "p50_over_floor,over_shared,p50_over_shared,server_cpu_us_per_op,client_cpu_us_per_op,error\n";
    for (const CellRecord &c : r.cells) {
        // Ratios that were not taken come out as 0.0000 here, so a consumer has to read 0 as
        // missing. A failed cell keeps its line, with the message in the last column.
        Ratios x = ratios_of(r, c);
        out += printf_text("%s,%s,%d,%llu,%llu,%.1f,%.2f,%.2f,%.2f,%.4f,%.4f,%.4f,%.4f,%.4f,%.2f,%.2f,\"%s\"\n",
                           c.mode.c_str(), c.op.c_str(), c.threads, (unsigned long long)c.stats.ops,
                           (unsigned long long)c.stats.warm_ops, c.stats.ops_per_s, c.stats.mean_us,
                           c.stats.p50_us, c.stats.p99_us, x.over_direct, x.over_floor, x.p50_over_floor,
                           x.over_shared, x.p50_over_shared, c.server_cpu_us_per_op, c.client_cpu_us_per_op, c.stats.error.c_str());
    }
    return out;
}

std::string json_report(const RunResults &r)
{
    // The document is joined by hand, so each piece must leave the brackets and commas right for
    // the next. json_string adds the quotes itself, which is why the formats have a bare %s for
    // text.
    std::string out = "{\n  \"command\": " + json_string(r.command) + ",\n";
    out += printf_text("  \"machine\": {\"cores\": %ld, \"cpus_allowed\": %ld, \"cpu\": %s, \"kernel\": %s, \"load_before\": %s, "
                       "\"load_after\": %s},\n",
                       r.machine.cores, r.machine.cpus_allowed, json_string(r.machine.cpu_model).c_str(),
                       json_string(r.machine.kernel).c_str(), json_string(r.machine.load_before).c_str(),
                       json_string(r.machine.load_after).c_str());
    out += "  \"settings\": {\"warmup_s\": " + json_number(r.warmup_s) + ", \"duration_s\": " +
           json_number(r.duration_s) + ", \"slow_duration_s\": " + json_number(r.slow_duration_s) +
           printf_text(", \"repeat\": %d, \"spin_cap_us\": ", r.repeat) + json_string(r.spin_cap_us) + "},\n";
    out += "  \"cells\": [\n";
    for (size_t i = 0; i < r.cells.size(); ++i) {
        const CellRecord &c = r.cells[i];
        Ratios x = ratios_of(r, c);
        // The last entry ends with a line break and no comma. With no cells at all, the opening
        // and closing brackets simply follow each other, which is still valid JSON.
        out += "    {\"mode\": " + json_string(c.mode) + ", \"op\": " + json_string(c.op) +
               printf_text(", \"threads\": %d, \"ops\": %llu, ", c.threads, (unsigned long long)c.stats.ops) +
               "\"ops_per_s\": " + json_number(c.stats.ops_per_s) + ", \"mean_us\": " + json_number(c.stats.mean_us) +
               ", \"p50_us\": " + json_number(c.stats.p50_us) + ", \"p99_us\": " + json_number(c.stats.p99_us) +
               ", \"over_direct\": " + json_number(x.over_direct) + ", \"over_floor\": " + json_number(x.over_floor) +
               ", \"p50_over_floor\": " + json_number(x.p50_over_floor) +
               ", \"over_shared\": " + json_number(x.over_shared) +
               ", \"p50_over_shared\": " + json_number(x.p50_over_shared) +
               ", \"server_cpu_us_per_op\": " + json_number(c.server_cpu_us_per_op) +
               ", \"client_cpu_us_per_op\": " + json_number(c.client_cpu_us_per_op) +
               ", \"error\": " + json_string(c.stats.error) + "}" + (i + 1 < r.cells.size() ? ",\n" : "\n");
    }
    out += "  ],\n  \"daemons\": [\n";
    for (size_t i = 0; i < r.daemons.size(); ++i) {
        const DaemonRecord &d = r.daemons[i];
        // at_end describes a single process through proc_json, the idle readings a tree of
        // processes through tree_json. Both idle objects are written even when idle_connections is
        // 0, so the keys do not depend on the options.
        out += "    {\"name\": " + json_string(d.name) + ", \"at_end\": " + proc_json(d.at_end) +
               printf_text(", \"idle_connections\": %d, \"idle_applications\": %d, ", d.idle.connections,
                           d.idle.applications) +
               "\"idle_before\": " + tree_json(d.idle.before) + ", \"idle_held\": " + tree_json(d.idle.held) + "}" +
               (i + 1 < r.daemons.size() ? ",\n" : "\n");
    }
    out += "  ],\n  \"allocations\": [\n";
    for (size_t i = 0; i < r.allocs.size(); ++i) {
        const AllocSample &a = r.allocs[i];
        // The heap figures are per operation, as in the text report; requests_per_op lets a reader
        // turn them into figures per request.
        out += "    {\"op\": " + json_string(a.op) + printf_text(", \"requests_per_op\": %zu, \"ops\": %d, ",
                                                                  a.calls_per_op, a.ops) +
               "\"daemon\": " + heap_json(a.own) + ", \"module\": " + heap_json(a.module) + "}" +
               (i + 1 < r.allocs.size() ? ",\n" : "\n");
    }
    out += "  ],\n  \"syscalls\": [\n";
    for (size_t i = 0; i < r.syscalls.size(); ++i) {
        const SyscallSample &s = r.syscalls[i];
        // The counts are the raw totals of the traced run, unlike in the text report. Dividing by
        // ops times requests_per_op gives the figures shown there: 30000 calls, 5000 operations
        // and 3 requests each make 2.
        out += "    {\"op\": " + json_string(s.op) + ", \"mode\": " + json_string(s.mode) +
               printf_text(", \"requests_per_op\": %zu, \"ops\": %d, \"seconds\": %s, ", s.calls_per_op, s.ops,
                           json_number(s.seconds).c_str()) +
               "\"daemon\": " + counts_json(s.daemon) + ", \"app\": " + counts_json(s.app) + "}" +
               (i + 1 < r.syscalls.size() ? ",\n" : "\n");
    }
    // applications_json returns a complete object, so it goes in as a value without further
    // brackets.
    out += "  ],\n  \"applications\": " + applications_json(r) + ",\n  \"targets\": [\n";
    // Kept in a variable because the loop needs the size to place the commas.
    std::vector<TargetCheck> checks = check_targets(r);
    for (size_t i = 0; i < checks.size(); ++i)
        out += "    {\"target\": " + json_string(checks[i].target) + ", \"measured\": " +
               json_string(checks[i].measured) + ", \"verdict\": " + json_string(verdict_text(checks[i].verdict)) +
               "}" + (i + 1 < checks.size() ? ",\n" : "\n");
    out += "  ]\n}\n";
    return out;
}

namespace {

/* A ratio column of the Markdown tables: one daemon mode over another. */
struct RatioColumn {
    const char *title;
    const char *mode;
    // A pointer to a member of Ratios says which field the column shows, so a further column takes
    // one more entry in the list below and no new code.
    double Ratios::*value;
};

// The order here is the order of the columns. A column is dropped from an operation's table when
// none of the thread counts has a value for it.
const RatioColumn kRatioColumns[] = {
    {"tcp/direct", "tcp", &Ratios::over_direct},  {"unix/direct", "unix", &Ratios::over_direct},
    {"tcp/floor", "tcp", &Ratios::over_floor},    {"unix/floor", "unix", &Ratios::over_floor},
    {"tcp/shared", "tcp", &Ratios::over_shared},  {"unix/shared", "unix", &Ratios::over_shared},
};

bool op_has_mode(const RunResults &r, const std::string &op, const std::string &mode)
{
    // One cell at one thread count is enough to keep the mode's column; the thread counts without
    // a cell then show a dash.
    for (int n : r.threads)
        if (r.find(mode, op, n))
            return true;
    return false;
}

double ratio_at(const RunResults &r, const std::string &op, int n, const RatioColumn &col)
{
    const CellRecord *c = r.find(col.mode, op, n);
    // col.value is looked up first and then applied to the Ratios just worked out. A missing cell
    // gives 0 like a ratio that was not taken, so callers need a single test for both.
    return c ? ratios_of(r, *c).*col.value : 0;
}

bool op_has_ratio(const RunResults &r, const std::string &op, const RatioColumn &col)
{
    for (int n : r.threads)
        if (ratio_at(r, op, n, col) > 0)
            return true;
    return false;
}

/* One operation's table: the modes that ran, then the ratios that could be
 * taken. */
std::string markdown_op_table(const RunResults &r, const std::string &op)
{
    // The columns are settled before anything is written, because the header, the rule and each
    // row have to go through the same lists in the same order.
    std::vector<std::string> modes;
    for (const std::string &mode : kModes)
        if (op_has_mode(r, op, mode))
            modes.push_back(mode);
    // These pointers lead into the constant array kRatioColumns, which outlives them.
    std::vector<const RatioColumn *> ratios;
    for (const RatioColumn &col : kRatioColumns)
        if (op_has_ratio(r, op, col))
            ratios.push_back(&col);
    std::string out = "\n**" + op + "**: " + op_title(op) + "\n\n| threads |";
    // Grows in step with the header: three modes and two ratios add five pieces to this first one,
    // which makes six, as many as the header has cells.
    std::string rule = "\n|---:|";
    for (const std::string &mode : modes)
        out += " " + mode + " |", rule += "---:|";
    for (const RatioColumn *col : ratios)
        out += std::string(" ") + col->title + " |", rule += "---:|";
    out += rule + "\n";
    for (int n : r.threads) {
        out += printf_text("| %d |", n);
        for (const std::string &mode : modes) {
            const CellRecord *c = r.find(mode, op, n);
            // Throughput first, then the p50 in brackets: 48210.4 operations a second at 20.7 us
            // give "48210 (21 us)".
            out += c ? printf_text(" %.0f (%s us) |", c->stats.ops_per_s, latency_text(c->stats.p50_us).c_str())
                     : " - |";
        }
        for (const RatioColumn *col : ratios) {
            // ratio_text returns an empty string for 0, which becomes a dash here, like a cell
            // that did not run.
            std::string v = ratio_text(ratio_at(r, op, n, *col));
            out += " " + (v.empty() ? std::string("-") : v) + " |";
        }
        out += "\n";
    }
    return out;
}

} // namespace

std::string markdown_report(const RunResults &r)
{
    // Holds the operation tables, the applications part and the targets; the machine, the heap
    // calls and the system calls are left to the text and the JSON.
    std::string out;
    for (const std::string &op : r.ops)
        out += markdown_op_table(r, op);
    out += applications_markdown(r);
    out += "\n| target | measured | verdict |\n|---|---|---|\n";
    for (const TargetCheck &t : check_targets(r))
        out += "| " + t.target + " | " + t.measured + " | " + verdict_text(t.verdict) + " |\n";
    return out;
}

} // namespace trv_bench
