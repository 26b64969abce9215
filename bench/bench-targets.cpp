/*
 * The benchmark's targets, checked against one run.  Every check names the
 * cells it compares, so a reader can find them in the table.
 */
#include "bench-results.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace trv_bench {

namespace {

const char *const kDaemonModes[] = {"tcp", "unix"};

/* ------------------------------------------------------------- targets */

/* A target of one operation over every daemon mode: its p50 latency at
 * one thread over the floor of its socket type, or its ops/s at `threads`
 * over direct calls. */
struct ModeTarget {
    enum Kind { LatencyOverFloor, ThroughputOverDirect } kind;
    const char *op;
    int threads;
    double limit;
};

const ModeTarget kModeTargets[] = {
    {ModeTarget::LatencyOverFloor, "session-info", 1, 1.15},
    {ModeTarget::LatencyOverFloor, "random-32", 1, 1.15},
    {ModeTarget::ThroughputOverDirect, "sign-ecdsa", 1, 0.8},
    {ModeTarget::ThroughputOverDirect, "sign-ecdsa", 8, 0.9},
    {ModeTarget::ThroughputOverDirect, "sign-rsa", 1, 0.95},
    {ModeTarget::ThroughputOverDirect, "sign-rsa", 8, 0.95},
    {ModeTarget::ThroughputOverDirect, "digest-1m", 1, 0.8},
    {ModeTarget::ThroughputOverDirect, "digest-1m", 8, 0.8},
};

/* A daemon holding this many idle connections stays below this RSS. */
constexpr double kIdleConnections = 1000;
constexpr double kIdleRssLimitMb = 100;

/* Per request, at most: receives and gather sends of the daemon, and its
 * other system calls beyond the module's own (the timed log flushes, a few
 * per second). */
constexpr double kReceivesPerRequest = 2.01;
constexpr double kSendsPerRequest = 1.01;
constexpr double kOtherCallsPerRequest = 0.05;

std::string fmt(const char *format, double a, double b = 0, double c = 0)
{
    char text[200];
    snprintf(text, sizeof(text), format, a, b, c);
    return text;
}

/* Latency of a daemon mode over the floor of its socket type. */
TargetCheck latency_over_floor(const RunResults &r, const std::string &op, const std::string &mode, double limit)
{
    TargetCheck t;
    t.target = op + " via " + mode + ", 1 thread: p50 latency <= " + fmt("%.2f", limit) + " x floor-" + mode;
    const CellRecord *d = r.find(mode, op, 1);
    const CellRecord *f = r.find("floor-" + mode, op, 1);
    if (!d || !f)
        return t;
    double ratio = d->stats.p50_us / f->stats.p50_us;
    double mean_ratio = d->stats.mean_us / f->stats.mean_us;
    t.measured = fmt("p50 %.1f us vs %.1f us = %.2f x", d->stats.p50_us, f->stats.p50_us, ratio) +
                 fmt(" (mean %.2f x)", mean_ratio);
    t.verdict = ratio <= limit ? Verdict::Met : Verdict::NotMet;
    return t;
}

/* Throughput of a daemon mode over direct at one thread count. */
TargetCheck throughput_over_direct(const RunResults &r, const std::string &op, const std::string &mode, int n,
                                   double floor_ratio)
{
    TargetCheck t;
    t.target = op + " via " + mode + ", " + std::to_string(n) + " thread(s): ops/s >= " + fmt("%.2f", floor_ratio) +
               " x direct";
    const CellRecord *d = r.find(mode, op, n);
    const CellRecord *direct = r.find("direct", op, n);
    if (!d || !direct)
        return t;
    double ratio = d->stats.ops_per_s / direct->stats.ops_per_s;
    t.measured = fmt("%.0f vs %.0f ops/s = %.2f x", d->stats.ops_per_s, direct->stats.ops_per_s, ratio);
    /* One thread waits for each answer, so the socket's own time adds to
     * the module's: direct + floor is the least any RPC can take. */
    if (n == 1)
        if (const CellRecord *f = r.find("floor-" + mode, op, 1))
            t.measured += fmt("; floor bound %.2f x (direct %.0f us + floor %.0f us per op)",
                              direct->stats.mean_us / (direct->stats.mean_us + f->stats.mean_us),
                              direct->stats.mean_us, f->stats.mean_us);
    t.verdict = ratio >= floor_ratio ? Verdict::Met : Verdict::NotMet;
    return t;
}

TargetCheck scale_64_over_16(const RunResults &r, const std::string &op, const std::string &mode)
{
    TargetCheck t;
    t.target = op + " via " + mode + ": ops/s at 64 threads >= at 16";
    const CellRecord *a = r.find(mode, op, 64);
    const CellRecord *b = r.find(mode, op, 16);
    if (!a || !b)
        return t;
    double ratio = a->stats.ops_per_s / b->stats.ops_per_s;
    t.measured = fmt("%.0f vs %.0f ops/s = %.2f x", a->stats.ops_per_s, b->stats.ops_per_s, ratio);
    t.verdict = ratio >= 1.0 ? Verdict::Met : Verdict::NotMet;
    return t;
}

TargetCheck idle_rss(const DaemonRecord &d)
{
    TargetCheck t;
    t.target = "daemon (" + d.name + ") holding 1,000 idle connections: RSS of all its processes < 100 MB";
    if (d.idle.connections == 0)
        return t;
    double mb = d.idle.held.rss_kb / 1024.0;
    t.measured = fmt("%.0f connections of %.0f applications, ", d.idle.connections, d.idle.applications) +
                 fmt("RSS %.1f MB (%.1f MB before), ", mb, d.idle.before.rss_kb / 1024.0) +
                 std::to_string(d.idle.held.processes) + " processes, " + std::to_string(d.idle.held.threads) +
                 " threads";
    t.verdict = d.idle.connections >= kIdleConnections && mb < kIdleRssLimitMb ? Verdict::Met : Verdict::NotMet;
    return t;
}

/* The daemon's own heap calls in a steady stream: none at all for calls
 * that need no per-request block (no template, no mechanism parameter, no
 * output buffer: C_GetSessionInfo), and for the others only blocks freed again by the same
 * request: no buffer that grows, nothing kept. */
TargetCheck steady_allocations(const AllocSample &a)
{
    TargetCheck t;
    bool needs_none = a.op == "session-info";
    t.target = "steady stream of " + a.op + ": the daemon allocates nothing beyond per-request blocks";
    t.measured = fmt("daemon: %.2f allocs, %.2f reallocs, %.2f frees", a.own.allocs, a.own.reallocs, a.own.frees) +
                 fmt(", %.0f bytes per op (%.0f requests); module: %.1f allocs", a.own.bytes,
                     (double)a.calls_per_op, a.module.allocs);
    bool balanced = a.own.reallocs == 0 && a.own.allocs == a.own.frees;
    if (needs_none)
        t.verdict = balanced && a.own.allocs == 0 ? Verdict::Met : Verdict::NotMet;
    else
        t.verdict = balanced ? Verdict::Met : Verdict::NotMet;
    return t;
}

bool is_socket_receive(const std::string &name)
{
    return name == "recvfrom" || name == "recvmsg" || name == "recvmmsg" || name == "readv";
}

bool is_socket_send(const std::string &name)
{
    return name == "sendto" || name == "sendmsg" || name == "sendmmsg" || name == "writev";
}

uint64_t calls_of(const std::vector<SyscallCount> &counts, const std::string &name)
{
    for (const SyscallCount &c : counts)
        if (c.name == name)
            return c.calls;
    return 0;
}

const SyscallSample *direct_sample(const RunResults &r, const std::string &op)
{
    for (const SyscallSample &s : r.syscalls)
        if (s.op == op && s.mode == "direct")
            return &s;
    return nullptr;
}

/* The daemon's socket calls per request, and its other calls beyond what
 * the module makes by itself in-process for the same operations (SoftHSM2
 * checks for a fork and re-reads token files; those are the module's). */
TargetCheck syscalls_per_request(const RunResults &r, const SyscallSample &s)
{
    TargetCheck t;
    t.target = s.op + " via " + s.mode + ": the daemon makes two receives and one gather send per request, "
                                         "plus logging";
    const SyscallSample *base = direct_sample(r, s.op);
    double requests = (double)s.ops * (double)s.calls_per_op;
    double recv = 0, send = 0, extra = 0;
    std::string detail;
    for (const SyscallCount &c : s.daemon) {
        double module_calls = base ? (double)calls_of(base->app, c.name) * s.ops / base->ops : 0;
        if (is_socket_receive(c.name))
            recv += (double)c.calls;
        else if (is_socket_send(c.name))
            send += (double)c.calls;
        else
            extra += std::max(0.0, (double)c.calls - module_calls);
        detail += " " + c.name + "=" + fmt("%.3f", (double)c.calls / requests);
    }
    t.measured = fmt("per request: %.2f receives, %.2f sends, %.3f other calls beyond the module's own;",
                     recv / requests, send / requests, extra / requests) +
                 detail;
    if (!base || s.daemon.empty())
        return t;
    /* The only other calls allowed are the main thread's timed log
     * flushes: a few per second, far below one per request. */
    t.verdict = recv / requests <= kReceivesPerRequest && send / requests <= kSendsPerRequest &&
                        extra / requests < kOtherCallsPerRequest
                    ? Verdict::Met
                    : Verdict::NotMet;
    return t;
}

} // namespace

std::vector<TargetCheck> check_targets(const RunResults &r)
{
    std::vector<TargetCheck> checks;
    for (const ModeTarget &target : kModeTargets)
        for (const char *mode : kDaemonModes)
            checks.push_back(target.kind == ModeTarget::LatencyOverFloor
                                 ? latency_over_floor(r, target.op, mode, target.limit)
                                 : throughput_over_direct(r, target.op, mode, target.threads, target.limit));
    for (const DaemonRecord &d : r.daemons)
        checks.push_back(idle_rss(d));
    for (const std::string &op : r.ops)
        for (const char *mode : kDaemonModes)
            checks.push_back(scale_64_over_16(r, op, mode));
    for (const AllocSample &a : r.allocs)
        checks.push_back(steady_allocations(a));
    for (const SyscallSample &s : r.syscalls)
        if (s.mode != "direct")
            checks.push_back(syscalls_per_request(r, s));
    add_isolation_targets(r, &checks);
    add_tls_targets(r, &checks);
    add_spin_targets(r, &checks);
    return checks;
}

} // namespace trv_bench
