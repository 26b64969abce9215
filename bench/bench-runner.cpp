/*
 * Runs one operation on several threads at once and reduces their timings to one set of figures.
 * Each thread builds its worker, waits at the gate, warms up, then times its calls into its own
 * result slot. The slots are read only after every thread is joined, so they need no lock; the
 * gate and the failure flag are the state that threads share.
 */
#include "bench-runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace trv_bench {

namespace {

using Clock = std::chrono::steady_clock;

struct ThreadResult {
    uint64_t warm_ops = 0;
    double elapsed_s = 0;
    std::vector<uint32_t> latencies_ns;
    std::string error;
};

/* Lets every thread finish its set-up before the clock starts. */
class StartGate {
public:
    explicit StartGate(int parties) : waiting_(parties) {}

    /* Called by each thread when ready; returns the common start time. */
    Clock::time_point arrive()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (--waiting_ == 0) {
            // Set under the lock before the count of zero can be seen, so every waiter returns the
            // same start time.
            start_ = Clock::now();
            cv_.notify_all();
        } else {
            cv_.wait(lock, [this] { return waiting_ == 0; });
        }
        return start_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int waiting_;
    Clock::time_point start_;
};

// 32 bits hold about 4.29 s in nanoseconds; a longer call is recorded as that maximum instead of
// wrapping to a small value.
uint32_t clamp_ns(Clock::duration d)
{
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return ns > (int64_t)UINT32_MAX ? UINT32_MAX : (uint32_t)ns;
}

void run_thread(int index, const WorkerFactory &make_worker, StartGate &gate, Clock::duration warmup,
                Clock::duration duration, std::atomic<bool> &failed, ThreadResult &out)
{
    std::unique_ptr<Worker> worker;
    try {
        worker = make_worker(index);
    } catch (const std::exception &e) {
        out.error = e.what();
        failed = true;
    }
    // A thread whose set-up failed must still arrive, or the others would wait at the gate
    // forever.
    Clock::time_point start = gate.arrive();
    if (!worker)
        return;
    std::string why;
    Clock::time_point warm_end = start + warmup;
    while (Clock::now() < warm_end && !failed) {
        if (!worker->run_once(&why)) {
            out.error = why;
            failed = true;
            return;
        }
        ++out.warm_ops;
    }
    // Reserved before the timed span begins, so the first 65,536 samples cause no reallocation
    // inside it.
    out.latencies_ns.reserve(1 << 16);
    Clock::time_point end = warm_end + duration;
    // The last warm-up call may run past warm_end, so the span is measured from here and not from
    // the planned time.
    Clock::time_point begin = Clock::now();
    Clock::time_point t = begin;
    /* At least one timed operation per thread, even when one operation
     * outlasts the whole span (1,000-object searches on 64 threads). */
    do {
        Clock::time_point before = t;
        if (!worker->run_once(&why)) {
            out.error = why;
            failed = true;
            return;
        }
        // One clock reading ends this call and starts the next, so the small cost of storing a
        // sample falls into the following latency.
        t = Clock::now();
        out.latencies_ns.push_back(clamp_ns(t - before));
    } while (t < end && !failed);
    out.elapsed_s = std::chrono::duration<double>(t - begin).count();
}

double percentile_us(std::vector<uint32_t> &all, double q)
{
    if (all.empty())
        return 0;
    size_t k = std::min(all.size() - 1, (size_t)(q * (double)all.size()));
    std::nth_element(all.begin(), all.begin() + (long)k, all.end());
    return all[k] / 1000.0;
}

CellStats combine(std::vector<ThreadResult> &results)
{
    CellStats s;
    std::vector<uint32_t> all;
    double total_ns = 0;
    for (ThreadResult &r : results) {
        if (!r.error.empty() && s.error.empty())
            s.error = r.error;
        s.warm_ops += r.warm_ops;
        s.ops += r.latencies_ns.size();
        /* Each thread's own rate over its own span: a thread that started
         * its last call just before the end is not counted short. */
        if (r.elapsed_s > 0)
            s.ops_per_s += (double)r.latencies_ns.size() / r.elapsed_s;
        for (uint32_t ns : r.latencies_ns)
            total_ns += ns;
        all.insert(all.end(), r.latencies_ns.begin(), r.latencies_ns.end());
    }
    if (!all.empty())
        s.mean_us = total_ns / (double)all.size() / 1000.0;
    s.p50_us = percentile_us(all, 0.50);
    s.p99_us = percentile_us(all, 0.99);
    return s;
}

} // namespace

CellStats run_cell(int threads, const WorkerFactory &make_worker, double warmup_s, double duration_s)
{
    auto warmup = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmup_s));
    auto duration = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration_s));
    StartGate gate(threads);
    std::atomic<bool> failed{false};
    // Sized once before any thread starts, because the threads hold references to its elements.
    std::vector<ThreadResult> results((size_t)threads);
    std::vector<std::thread> pool;
    pool.reserve((size_t)threads);
    for (int i = 0; i < threads; ++i)
        pool.emplace_back(run_thread, i, std::cref(make_worker), std::ref(gate), warmup, duration,
                          std::ref(failed), std::ref(results[(size_t)i]));
    for (std::thread &t : pool)
        t.join();
    return combine(results);
}

} // namespace trv_bench
