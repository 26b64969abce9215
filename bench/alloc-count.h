/*
 * The counters that alloc-count.cpp keeps inside a daemon and the benchmark
 * reads from outside.  They live in a small shared file (named by
 * TRV_ALLOC_COUNT_FILE), so reading them costs the daemon nothing: no
 * signal, no socket, no extra thread.
 *
 * Each call is counted twice: in `all`, and in `own` when it was made from
 * the daemon's executable itself (which holds the whole RPC layer), rather
 * than from the PKCS #11 module, its crypto library or the C++ runtime.
 */
#ifndef TRV_BENCH_ALLOC_COUNT_H
#define TRV_BENCH_ALLOC_COUNT_H

#include <atomic>
#include <cstdint>

namespace trv_bench {

/* Marks a file that the counter library has set up. */
constexpr uint64_t kAllocCountMagic = 0x74727661636e7432ULL;

struct HeapCalls {
    /* malloc, calloc, memalign and realloc(NULL, n). */
    std::atomic<uint64_t> allocs;
    /* realloc of a block to a non-zero size: a buffer that grew or shrank. */
    std::atomic<uint64_t> reallocs;
    /* free of a real block and realloc(p, 0); free(NULL) is not counted. */
    std::atomic<uint64_t> frees;
    std::atomic<uint64_t> bytes;
};

struct AllocCounters {
    uint64_t magic;
    HeapCalls all;
    HeapCalls own;
};

static_assert(std::atomic<uint64_t>::is_always_lock_free, "counters in shared memory must be lock-free");

} // namespace trv_bench

#endif
