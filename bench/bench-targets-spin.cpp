/*
 * The targets of spinning before a receive blocks, each a ratio of two
 * cells of the same run (the machine's load hits both alike):
 *   - C_GetSessionInfo at 1 thread over a Unix-domain socket at least half
 *     the rate of the spinning floor, and 3 x the blocking floor;
 *   - an ECDSA signature at 1 thread at least 0.8 x direct;
 *   - at 8 and 64 threads (at every thread count on two CPUs or fewer),
 *     every operation and socket no slower than with spinning off; 0.95 x
 *     is taken as "no slower", a cell's run-to-run noise on a loaded
 *     machine;
 *   - an RSA signature (about 1 ms) costs at most 5 % more CPU time,
 *     daemon and application together, than with spinning off.
 */
#include "bench-report-format.h"
#include "bench-results.h"

namespace trv_bench {

namespace {

const char *const kSpinSockets[] = {"tcp", "tls", "unix"};

/* `mode` at least `bound` times `base`'s rate. */
TargetCheck rate_at_least(const RunResults &r, const std::string &op, int n, const std::string &mode,
                          const std::string &base, double bound)
{
    TargetCheck t;
    t.target = op + " via " + mode + ", " + std::to_string(n) + " thread(s): ops/s >= " + printf_text("%.2f", bound) +
               " x " + base;
    const CellRecord *a = r.find(mode, op, n);
    const CellRecord *b = r.find(base, op, n);
    if (!a || !b)
        return t;
    double ratio = a->stats.ops_per_s / b->stats.ops_per_s;
    t.measured = printf_text("%.0f vs %.0f ops/s = %.3f x", a->stats.ops_per_s, b->stats.ops_per_s, ratio);
    t.verdict = ratio >= bound ? Verdict::Met : Verdict::NotMet;
    return t;
}

double cpu_per_op(const CellRecord &c)
{
    return c.server_cpu_us_per_op + c.client_cpu_us_per_op;
}

TargetCheck slow_call_cpu(const RunResults &r, const std::string &socket)
{
    TargetCheck t;
    t.target = "sign-rsa via " + socket + ", 1 thread: CPU per call (daemon + application) <= 1.05 x nospin-" + socket;
    const CellRecord *on = r.find(socket, "sign-rsa", 1);
    const CellRecord *off = r.find("nospin-" + socket, "sign-rsa", 1);
    if (!on || !off || cpu_per_op(*off) <= 0)
        return t;
    double ratio = cpu_per_op(*on) / cpu_per_op(*off);
    t.measured = printf_text("%.0f vs %.0f us = %.3f x", cpu_per_op(*on), cpu_per_op(*off), ratio);
    t.verdict = ratio <= 1.05 ? Verdict::Met : Verdict::NotMet;
    return t;
}

} // namespace

void add_spin_targets(const RunResults &r, std::vector<TargetCheck> *checks)
{
    checks->push_back(rate_at_least(r, "session-info", 1, "unix", "floor-spin-unix", 0.5));
    checks->push_back(rate_at_least(r, "session-info", 1, "unix", "floor-unix", 3.0));
    checks->push_back(rate_at_least(r, "sign-ecdsa", 1, "unix", "direct", 0.8));
    bool few_cpus = r.machine.cpus_allowed > 0 && r.machine.cpus_allowed <= 2;
    for (int n : r.threads) {
        if (!few_cpus && n != 8 && n != 64)
            continue;
        for (const std::string &op : r.ops)
            for (const char *socket : kSpinSockets)
                if (r.find(socket, op, n) && r.find(std::string("nospin-") + socket, op, n))
                    checks->push_back(rate_at_least(r, op, n, socket, std::string("nospin-") + socket, 0.95));
    }
    for (const char *socket : kSpinSockets)
        if (r.find(socket, "sign-rsa", 1))
            checks->push_back(slow_call_cpu(r, socket));
}

} // namespace trv_bench
