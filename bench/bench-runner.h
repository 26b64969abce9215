/*
 * One cell of the benchmark: N client threads doing one operation in one
 * mode.  The threads set up their workers, start together, warm up, and
 * are then timed call by call for a fixed span.
 */
#ifndef TRV_BENCH_RUNNER_H
#define TRV_BENCH_RUNNER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace trv_bench {

/* One thread's work.  Built on its own thread before the start, so that
 * connecting and allocating are not measured. */
class Worker {
public:
    virtual ~Worker() = default;
    /* One operation; false on failure, with the reason in `why`. */
    virtual bool run_once(std::string *why) = 0;
};

using WorkerFactory = std::function<std::unique_ptr<Worker>(int thread_index)>;

struct CellStats {
    uint64_t ops = 0;      /* timed operations */
    uint64_t warm_ops = 0; /* operations of the warm-up */
    double ops_per_s = 0;
    double mean_us = 0;
    double p50_us = 0;
    double p99_us = 0;
    std::string error;     /* empty when every operation succeeded */
};

CellStats run_cell(int threads, const WorkerFactory &make_worker, double warmup_s, double duration_s);

} // namespace trv_bench

#endif
