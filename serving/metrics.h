/*
 * What the serving side counts for the daemon's metrics: the calls of every
 * PKCS #11 function by the class of their return value and their duration,
 * the connections served, those refused, and the trace lines the log
 * dropped.
 *
 * A process counts into one page of counters.  A worker's page is shared
 * memory that the main process maps as well and sums when /metrics is
 * asked for, so the call path never talks to the main process.  Inside the
 * page each thread counts into a slot of its own choosing (its own, unless
 * a process runs more threads than there are slots): the counters are
 * relaxed atomics that threads seldom share, and nothing else is done per
 * call.  Without a page (no metrics asked for) nothing is counted.
 */
#ifndef TRV_SERVING_METRICS_H
#define TRV_SERVING_METRICS_H

#include "trv-rpc.h"

#include <atomic>
#include <stdint.h>
#include <string>

/* The classes of a call's return value. */
enum TrvRvClass {
    TRV_RV_OK = 0,
    /* An answer about the caller's request: a handle, argument, state or
     * login that the module turned down, a buffer too small. */
    TRV_RV_CALLER,
    /* The module, its token or the daemon failed: CKR_DEVICE_*,
     * CKR_GENERAL_ERROR, CKR_HOST_MEMORY, CKR_FUNCTION_FAILED,
     * CKR_TOKEN_NOT_PRESENT and the like. */
    TRV_RV_DEVICE,
    TRV_RV_CLASSES
};

/* Why a connection was refused. */
enum TrvRefusal {
    TRV_REFUSED_ALLOW = 0, /* the peer is not on the allow-list */
    TRV_REFUSED_LIMITS,    /* too many applications or connections */
    TRV_REFUSED_TLS,       /* the TLS handshake failed */
    TRV_REFUSALS
};

/* The call-duration histogram's upper bounds, in nanoseconds (100 us to
 * 2.5 s); a last bucket takes the rest (+Inf). */
inline constexpr int64_t trv_rpc_duration_bounds_ns[] = {
    100000,   250000,   500000,    1000000,   2500000,   5000000,    10000000,
    25000000, 50000000, 100000000, 250000000, 500000000, 1000000000, 2500000000};
inline constexpr int TRV_DURATION_BUCKETS =
    sizeof(trv_rpc_duration_bounds_ns) / sizeof(trv_rpc_duration_bounds_ns[0]) + 1;

/* The counts of one function in one slot. */
struct TrvCallCounters {
    std::atomic<uint64_t> calls[TRV_RV_CLASSES];
    /* Calls by duration bucket, each bucket alone (not cumulative). */
    std::atomic<uint64_t> buckets[TRV_DURATION_BUCKETS];
    std::atomic<uint64_t> nanoseconds;
};

/* What a slot's threads count besides calls. */
struct alignas(64) TrvMetricsSlot {
    TrvCallCounters functions[TRV_RPC_CALL_MAX];
    std::atomic<uint64_t> connections_opened;
    std::atomic<uint64_t> connections_closed;
    std::atomic<uint64_t> refused[TRV_REFUSALS];
};

inline constexpr int TRV_METRICS_SLOTS = 8;

struct TrvMetricsPage {
    TrvMetricsSlot slots[TRV_METRICS_SLOTS];
    /* Copied from the log by the process's main thread now and then. */
    std::atomic<uint64_t> trace_lines_dropped;
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "counters shared between processes need no lock");

/* The page this process counts into; null counts nothing.  Set before the
 * first connection thread starts. */
extern TrvMetricsPage *trv_rpc_metrics;

/* A page of this process's own, zeroed; null when memory fails. */
TrvMetricsPage *trv_rpc_metrics_new_local(void);
/* A zeroed page in shared memory: the descriptor to pass to a worker in
 * `*fd`, the mapping returned; null (and -1) on failure. */
TrvMetricsPage *trv_rpc_metrics_new_shared(int *fd);
/* Maps the shared page that `fd` holds; null on failure. */
TrvMetricsPage *trv_rpc_metrics_map(int fd);
void trv_rpc_metrics_unmap(TrvMetricsPage *page);

TrvRvClass trv_rpc_rv_class(CK_RV rv);

/* The slot of the calling thread. */
TrvMetricsSlot &trv_rpc_metrics_slot(TrvMetricsPage *page);

inline void trv_rpc_count_call(int32_t call_id, CK_RV rv, int64_t nanoseconds)
{
    TrvMetricsPage *page = trv_rpc_metrics;
    if (!page || call_id <= 0 || call_id >= TRV_RPC_CALL_MAX)
        return;
    TrvCallCounters &c = trv_rpc_metrics_slot(page).functions[call_id];
    c.calls[trv_rpc_rv_class(rv)].fetch_add(1, std::memory_order_relaxed);
    int bucket = 0;
    while (bucket < TRV_DURATION_BUCKETS - 1 && nanoseconds > trv_rpc_duration_bounds_ns[bucket])
        ++bucket;
    c.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
    c.nanoseconds.fetch_add(nanoseconds > 0 ? (uint64_t)nanoseconds : 0, std::memory_order_relaxed);
}

void trv_rpc_count_refused(TrvRefusal why);
void trv_rpc_count_connection_opened(void);
void trv_rpc_count_connection_closed(void);

/* Plain sums of pages: what a scrape shows. */
struct TrvCallTotals {
    uint64_t calls[TRV_RV_CLASSES];
    uint64_t buckets[TRV_DURATION_BUCKETS];
    uint64_t nanoseconds;
};
struct TrvMetricsTotals {
    TrvCallTotals functions[TRV_RPC_CALL_MAX];
    uint64_t connections_opened;
    uint64_t connections_closed;
    uint64_t refused[TRV_REFUSALS];
    uint64_t trace_lines_dropped;
};

/* Adds what `page` has counted to `totals`.  With `ended` the page's
 * process has gone: its connections count as closed. */
void trv_rpc_metrics_add(const TrvMetricsPage &page, bool ended, TrvMetricsTotals *totals);

/* Appends the families of `totals` in the Prometheus text format. */
void trv_rpc_metrics_write(const TrvMetricsTotals &totals, std::string *out);

#endif
