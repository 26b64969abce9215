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

/* tls against tcp in one cell: its p50 latency at most `bound` times
 * tcp's, or (`rate`) its ops/s at least `bound` times tcp's. */
TargetCheck against_tcp(const RunResults &r, const std::string &op, int n, bool rate, double bound)
{
    TargetCheck t;
    t.target = op + " via tls, " + std::to_string(n) + " thread(s): " + (rate ? "ops/s >= " : "p50 latency <= ") +
               printf_text("%.2f", bound) + " x tcp";
    const CellRecord *tls = r.find("tls", op, n);
    const CellRecord *tcp = r.find("tcp", op, n);
    if (!tls || !tcp)
        return t;
    double ratio = rate ? tls->stats.ops_per_s / tcp->stats.ops_per_s : tls->stats.p50_us / tcp->stats.p50_us;
    t.measured = rate ? printf_text("%.0f vs %.0f ops/s = %.3f x", tls->stats.ops_per_s, tcp->stats.ops_per_s, ratio)
                      : printf_text("p50 %.1f us vs %.1f us = %.2f x (mean %.2f x)", tls->stats.p50_us,
                                    tcp->stats.p50_us, ratio, tls->stats.mean_us / tcp->stats.mean_us);
    t.verdict = (rate ? ratio >= bound : ratio <= bound) ? Verdict::Met : Verdict::NotMet;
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
            checks->push_back(against_tcp(r, op, n, false, 1.15));
    for (int n : r.threads)
        for (const char *op : {"sign-ecdsa", "sign-rsa"})
            checks->push_back(against_tcp(r, op, n, true, 0.97));
    checks->push_back(resumption(r));
}

} // namespace trv_bench
