/*
 * Looking inside the daemon while it serves a steady stream of like
 * requests: its heap calls (counted by alloc-count.cpp, preloaded) and its
 * system calls (counted by strace attached to it).
 */
#ifndef TRV_BENCH_PROBES_H
#define TRV_BENCH_PROBES_H

#include "bench-ops.h"
#include "bench-target.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace trv_bench {

/* Heap calls per operation. */
struct HeapRate {
    double allocs = 0;   /* malloc, calloc, memalign, realloc(NULL, n) */
    double reallocs = 0; /* a block resized */
    double frees = 0;
    double bytes = 0;    /* requested by the allocations and resizes */
};

struct AllocSample {
    std::string op;
    size_t calls_per_op = 0; /* requests that one operation sends */
    int ops = 0;
    HeapRate own;            /* made by the daemon's own code */
    HeapRate module;         /* made by the module, its libraries, the C++ runtime */
};

/* Runs `ops` operations after a warm-up on one thread and returns what the
 * daemon's counters moved by.  `counter_file` is its TRV_ALLOC_COUNT_FILE. */
AllocSample count_allocations(Pkcs11Target &target, const std::string &counter_file, const Operation &op,
                              int ops);

struct SyscallCount {
    std::string name;
    uint64_t calls = 0;
    uint64_t errors = 0; /* of them failed: a receive without blocking that found nothing, say */
};

struct SyscallSample {
    std::string op;
    std::string mode;                  /* "direct", "tcp" or "unix" */
    size_t calls_per_op = 0;
    int ops = 0;
    double seconds = 0;                /* how long the traced run took */
    std::vector<SyscallCount> daemon;  /* all the daemon's processes; empty for direct */
    std::vector<SyscallCount> app;     /* this process: the client module, or the module in-process */
};

/* Attaches `strace -f -c` to the daemon's processes (`daemon`: its main
 * process and workers, none for direct) and to this process, runs `ops`
 * operations on one thread, detaches and reads the summaries (kept as
 * `summary_prefix`-daemon.txt and -app.txt). */
SyscallSample count_syscalls(const std::string &strace_path, const std::vector<pid_t> &daemon, Pkcs11Target &target,
                             const Operation &op, int ops, const std::string &summary_prefix);

} // namespace trv_bench

#endif
