/*
 * The targets of tls://: small calls at most 1.15 x the time of plain
 * tcp://, signatures at least 0.97 x its rate, at every thread count
 * measured, and a resumed connection at least 3 x faster to set up than
 * one with a full handshake.
 */
#include "bench-report-format.h"
#include "bench-results.h"

namespace trv_bench {

namespace {

TargetCheck latency_over_tcp(const RunResults &r, const std::string &op, int n, double limit)
{
    TargetCheck t;
    t.target = op + " via tls, " + std::to_string(n) + " thread(s): p50 latency <= " + printf_text("%.2f", limit) +
               " x tcp";
    const CellRecord *tls = r.find("tls", op, n);
    const CellRecord *tcp = r.find("tcp", op, n);
    if (!tls || !tcp)
        return t;
    double ratio = tls->stats.p50_us / tcp->stats.p50_us;
    t.measured = printf_text("p50 %.1f us vs %.1f us = %.2f x (mean %.2f x)", tls->stats.p50_us, tcp->stats.p50_us,
                             ratio, tls->stats.mean_us / tcp->stats.mean_us);
    t.verdict = ratio <= limit ? Verdict::Met : Verdict::NotMet;
    return t;
}

TargetCheck rate_over_tcp(const RunResults &r, const std::string &op, int n, double least)
{
    TargetCheck t;
    t.target = op + " via tls, " + std::to_string(n) + " thread(s): ops/s >= " + printf_text("%.2f", least) +
               " x tcp";
    const CellRecord *tls = r.find("tls", op, n);
    const CellRecord *tcp = r.find("tcp", op, n);
    if (!tls || !tcp)
        return t;
    double ratio = tls->stats.ops_per_s / tcp->stats.ops_per_s;
    t.measured = printf_text("%.0f vs %.0f ops/s = %.3f x", tls->stats.ops_per_s, tcp->stats.ops_per_s, ratio);
    t.verdict = ratio >= least ? Verdict::Met : Verdict::NotMet;
    return t;
}

TargetCheck resumption(const RunResults &r)
{
    TargetCheck t;
    t.target = "tls connection set-up (connect, handshake, C_Initialize): resumed >= 3 x faster than a full "
               "handshake";
    const LatencySummary &full = r.tls_setup.full;
    const LatencySummary &resumed = r.tls_setup.resumed;
    if (full.samples == 0 || resumed.samples == 0)
        return t;
    double ratio = full.p50_us / resumed.p50_us;
    t.measured = printf_text("p50 %.0f us full vs %.0f us resumed = %.2f x (mean %.0f vs %.0f us, ", full.p50_us,
                             resumed.p50_us, ratio, full.mean_us, resumed.mean_us) +
                 printf_text("%d samples each, %d not resumed)", full.samples, r.tls_setup.not_resumed);
    t.verdict = ratio >= 3.0 ? Verdict::Met : Verdict::NotMet;
    return t;
}

} // namespace

void add_tls_targets(const RunResults &r, std::vector<TargetCheck> *checks)
{
    for (int n : r.threads)
        for (const char *op : {"session-info", "random-32"})
            checks->push_back(latency_over_tcp(r, op, n, 1.15));
    for (int n : r.threads)
        for (const char *op : {"sign-ecdsa", "sign-rsa"})
            checks->push_back(rate_over_tcp(r, op, n, 0.97));
    checks->push_back(resumption(r));
}

} // namespace trv_bench
