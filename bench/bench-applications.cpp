/*
 * Times freshly connecting clients against running daemons, and reads a daemon's memory while it
 * serves many of them at once. The probes wait for the worker processes to settle, open
 * connections through the wire client and close each one they opened. The timing probes gather
 * durations and error counts in a Samples record, which result_of condenses through summarize.
 * Application ids count up from first_appid, so separate runs need ranges that do not overlap if
 * each client is to be new to the daemon.
 */
#include "bench-applications.h"

#include "bench-pkcs11.h"
#include "bench-wire.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace trv_bench {

namespace {

using Clock = std::chrono::steady_clock;

double us_between(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::micro>(b - a).count();
}

} // namespace

LatencySummary summarize(std::vector<double> us)
{
    LatencySummary s;
    s.samples = (int)us.size();
    // An empty set keeps the zero defaults; past this point size() - 1 would wrap and back() would
    // have no element to return.
    if (us.empty())
        return s;
    std::sort(us.begin(), us.end());
    // Picks an actual sample, without interpolation: the index is q * n cut to an integer and
    // capped at the last one. With 150 sorted samples p50 is us[75] and p99 is us[148]; with 10,
    // p99 is us[9], the maximum.
    auto at = [&](double q) { return us[std::min(us.size() - 1, (size_t)(q * (double)us.size()))]; };
    s.p50_us = at(0.50);
    s.p99_us = at(0.99);
    s.max_us = us.back();
    double sum = 0;
    for (double v : us)
        sum += v;
    s.mean_us = sum / (double)us.size();
    return s;
}

namespace {

// The two vectors grow together, one entry per successful application. A failed one adds only to
// failures, while an unsettled one is still timed.
struct Samples {
    std::vector<double> first_call, handshake;
    int failures = 0, unsettled = 0;
};

/* One new application: timed from connect to the answer of its first
 * C_GetInfo, then gone after `stay` more; after the daemon's workers have
 * settled unless `settle` is false. */
void one_new_application(const ProbeDaemon &d, uint64_t appid, std::vector<uint8_t> *buf, Samples *out,
                         bool settle = true, std::chrono::milliseconds stay = std::chrono::milliseconds(0))
{
    if (settle && !wait_for_settled_workers(d.daemon->pid(), d.policy.workers_for(0)))
        out->unsettled++;
    Clock::time_point start = Clock::now();
    int fd = connect_as_application(d.daemon->endpoint(), appid, buf);
    Clock::time_point shaken = Clock::now();
    bool ok = fd >= 0 && call_get_info(fd, buf);
    Clock::time_point answered = Clock::now();
    // The stay comes after the last timestamp, so it lengthens the connection but neither figure.
    if (ok && stay.count() > 0)
        std::this_thread::sleep_for(stay);
    if (fd >= 0)
        close(fd);
    if (!ok) {
        out->failures++;
        return;
    }
    // Both durations run from the same start: a handshake done at 300 us and an answer at 450 us
    // are recorded as 300 and 450, not 300 and 150.
    out->handshake.push_back(us_between(start, shaken));
    out->first_call.push_back(us_between(start, answered));
}

NewApplicationResult result_of(const ProbeDaemon &d, const std::string &name, const Samples &samples)
{
    NewApplicationResult r;
    r.daemon = name;
    r.isolated = d.policy.isolated;
    r.spares = r.isolated ? d.policy.spares : 0;
    r.first_call = summarize(samples.first_call);
    r.handshake = summarize(samples.handshake);
    r.failures = samples.failures;
    r.unsettled = samples.unsettled;
    return r;
}

} // namespace

std::vector<NewApplicationResult> measure_new_applications(const std::vector<ProbeDaemon> &daemons, int count,
                                                           uint64_t first_appid)
{
    std::vector<Samples> samples(daemons.size());
    std::vector<uint8_t> buf;
    uint64_t appid = first_appid;
    // The discarded round takes ids too: two daemons with a count of 3 use 2 + 6 = 8 ids from
    // first_appid on.
    for (size_t k = 0; k < daemons.size(); ++k) {
        Samples discarded;
        one_new_application(daemons[k], appid++, &buf, &discarded);
    }
    // Rounds are the outer loop, so a slow drift of the machine's load falls on all daemons alike.
    for (int i = 0; i < count; ++i)
        for (size_t k = 0; k < daemons.size(); ++k)
            one_new_application(daemons[k], appid++, &buf, &samples[k]);
    std::vector<NewApplicationResult> results;
    for (size_t k = 0; k < daemons.size(); ++k)
        results.push_back(result_of(daemons[k], daemons[k].name, samples[k]));
    return results;
}

NewApplicationResult measure_back_to_back(const ProbeDaemon &d, const std::string &name, int count,
                                          uint64_t first_appid, std::chrono::milliseconds stay)
{
    Samples samples;
    std::vector<uint8_t> buf;
    if (!wait_for_settled_workers(d.daemon->pid(), d.policy.workers_for(0)))
        samples.unsettled++;
    for (int i = 0; i < count; ++i)
        one_new_application(d, first_appid + (uint64_t)i, &buf, &samples, false, stay);
    return result_of(d, name, samples);
}

ApplicationsHeld hold_applications(const ProbeDaemon &d, int count, uint64_t first_appid)
{
    ApplicationsHeld r;
    pid_t pid = d.daemon->pid();
    wait_for_settled_workers(pid, d.policy.workers_for(0));
    r.before = read_tree_stats(pid);
    std::vector<int> fds;
    std::vector<uint8_t> buf;
    for (int i = 0; i < count; ++i) {
        int fd = connect_as_application(d.daemon->endpoint(), first_appid + (uint64_t)i, &buf);
        // The first failure ends the opening; the figures then describe the applications held so
        // far, which may be fewer than count.
        if (fd < 0)
            break;
        if (!call_get_info(fd, &buf)) {
            close(fd);
            break;
        }
        fds.push_back(fd);
    }
    r.applications = (int)fds.size();
    // Expects workers for the applications really held: 10 of them with one spare make 11
    // processes, in shared mode none.
    if (!wait_for_settled_workers(pid, d.policy.workers_for(r.applications)))
        fprintf(stderr, "trv-bench: the workers of %d applications did not settle\n", r.applications);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    r.held = read_tree_stats(pid);
    for (int fd : fds)
        close(fd);
    wait_for_settled_workers(pid, d.policy.workers_for(0));
    return r;
}

} // namespace trv_bench
