/* The serving side's counters, their pages and their Prometheus text. */
#include "metrics.h"

#include <new>
#include <stdarg.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

TrvMetricsPage *trv_rpc_metrics = nullptr;

namespace {

std::atomic<unsigned> next_slot{0};

// A descriptor of -1 gives private memory; a real one gives a shared mapping, so counts made here
// are seen by every process that maps it. MAP_FAILED is not null, so it is turned into null for
// the callers to test.
void *map_page(int fd)
{
    void *at = mmap(nullptr, sizeof(TrvMetricsPage), PROT_READ | PROT_WRITE,
                    fd == -1 ? MAP_PRIVATE | MAP_ANONYMOUS : MAP_SHARED, fd, 0);
    return at == MAP_FAILED ? nullptr : at;
}

/* The page's bytes are zero (fresh mappings are), which is what the
 * counters' value-initialisation would give them. */
TrvMetricsPage *page_at(void *at)
{
    // Placement new allocates nothing: the page is constructed inside the mapping, and a failed
    // mapping passes through as null.
    return at ? new (at) TrvMetricsPage : nullptr;
}

// Both tables are indexed by their enum, TrvRvClass here and TrvRefusal below, so the order must
// match and a new enumerator needs its name added.
const char *const class_names[TRV_RV_CLASSES] = {"ok", "caller", "device"};
const char *const refusal_names[TRV_REFUSALS] = {"allow-list", "limits", "tls"};

void append(std::string *out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void append(std::string *out, const char *format, ...)
{
    // One call adds at most 255 characters. vsnprintf returns the length it wanted, not what it
    // wrote, so a 300-character line is appended as its first 255 bytes.
    char line[256];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    if (n > 0)
        out->append(line, (size_t)n < sizeof(line) ? (size_t)n : sizeof(line) - 1);
}

// Goes before the samples of its family. Both header lines are formatted by one append, so
// together they must fit its buffer.
void family(std::string *out, const char *name, const char *type, const char *help)
{
    append(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

} // namespace

TrvMetricsPage *trv_rpc_metrics_new_local(void)
{
    return page_at(map_page(-1));
}

TrvMetricsPage *trv_rpc_metrics_new_shared(int *fd)
{
    *fd = memfd_create("trv-rpc-metrics", MFD_CLOEXEC);
    if (*fd < 0)
        return nullptr;
    TrvMetricsPage *page = nullptr;
    // A new memfd is empty, and touching a mapping beyond the end of its file raises SIGBUS, so it
    // gets its size first.
    if (ftruncate(*fd, sizeof(TrvMetricsPage)) == 0)
        page = page_at(map_page(*fd));
    // Reached when either the resize or the mapping failed; the descriptor is closed here, so the
    // caller has nothing to clean up.
    if (!page) {
        close(*fd);
        *fd = -1;
    }
    return page;
}

TrvMetricsPage *trv_rpc_metrics_map(int fd)
{
    /* The main process made the page and zeroed it; only mapped here. */
    return static_cast<TrvMetricsPage *>(map_page(fd));
}

void trv_rpc_metrics_unmap(TrvMetricsPage *page)
{
    if (page)
        munmap(page, sizeof(TrvMetricsPage));
}

// Only the codes listed count as device failures. Any other, vendor-defined ones included, falls
// to the caller class: CKR_PIN_INCORRECT does, for instance.
TrvRvClass trv_rpc_rv_class(CK_RV rv)
{
    switch (rv) {
    case CKR_OK:
        return TRV_RV_OK;
    case CKR_HOST_MEMORY:
    case CKR_GENERAL_ERROR:
    case CKR_FUNCTION_FAILED:
    case CKR_CANT_LOCK:
    case CKR_DEVICE_ERROR:
    case CKR_DEVICE_MEMORY:
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_TOKEN_NOT_RECOGNIZED:
    case CKR_CRYPTOKI_NOT_INITIALIZED:
    case CKR_MUTEX_BAD:
        return TRV_RV_DEVICE;
    default:
        return TRV_RV_CALLER;
    }
}

TrvMetricsSlot &trv_rpc_metrics_slot(TrvMetricsPage *page)
{
    // Drawn once, at the thread's first count, and kept for its lifetime whichever page is passed.
    // Numbers are not handed back when threads end: with 8 slots the ninth thread to count gets 8
    // % 8 = 0 and shares slot 0 if the first still runs. Sharing loses no counts, as the additions
    // are atomic.
    thread_local unsigned slot = next_slot.fetch_add(1, std::memory_order_relaxed) % TRV_METRICS_SLOTS;
    return page->slots[slot];
}

void trv_rpc_count_refused(TrvRefusal why)
{
    if (trv_rpc_metrics)
        trv_rpc_metrics_slot(trv_rpc_metrics).refused[why].fetch_add(1, std::memory_order_relaxed);
}

void trv_rpc_count_connection_opened(void)
{
    if (trv_rpc_metrics)
        trv_rpc_metrics_slot(trv_rpc_metrics).connections_opened.fetch_add(1, std::memory_order_relaxed);
}

void trv_rpc_count_connection_closed(void)
{
    if (trv_rpc_metrics)
        trv_rpc_metrics_slot(trv_rpc_metrics).connections_closed.fetch_add(1, std::memory_order_relaxed);
}

// Adds to what `totals` already holds, so the caller zeroes it before the first page. The counters
// are read one at a time while threads may still be counting, so the sums are not a snapshot of a
// single instant.
void trv_rpc_metrics_add(const TrvMetricsPage &page, bool ended, TrvMetricsTotals *totals)
{
    const auto get = [](const std::atomic<uint64_t> &a) { return a.load(std::memory_order_relaxed); };
    for (const TrvMetricsSlot &slot : page.slots) {
        for (int f = 0; f < TRV_RPC_CALL_MAX; ++f) {
            const TrvCallCounters &from = slot.functions[f];
            TrvCallTotals &to = totals->functions[f];
            for (int c = 0; c < TRV_RV_CLASSES; ++c)
                to.calls[c] += get(from.calls[c]);
            for (int b = 0; b < TRV_DURATION_BUCKETS; ++b)
                to.buckets[b] += get(from.buckets[b]);
            to.nanoseconds += get(from.nanoseconds);
        }
        uint64_t opened = get(slot.connections_opened);
        totals->connections_opened += opened;
        // A process that ended abruptly may not have counted its last closes: with 5 opened and 3
        // closed, 2 would show as open for good, so all 5 are taken as closed.
        totals->connections_closed += ended ? opened : get(slot.connections_closed);
        for (int r = 0; r < TRV_REFUSALS; ++r)
            totals->refused[r] += get(slot.refused[r]);
    }
    totals->trace_lines_dropped += get(page.trace_lines_dropped);
}

void trv_rpc_metrics_write(const TrvMetricsTotals &t, std::string *out)
{
    /* Connections are counted in more than one slot: a thread's close may
     * be read before another's open, so the difference is kept from going
     * below zero. */
    uint64_t open = t.connections_opened > t.connections_closed ? t.connections_opened - t.connections_closed : 0;
    family(out, "trv_rpc_connections", "gauge", "Connections served now.");
    append(out, "trv_rpc_connections %llu\n", (unsigned long long)open);
    family(out, "trv_rpc_connections_total", "counter", "Connections served since the daemon started.");
    append(out, "trv_rpc_connections_total %llu\n", (unsigned long long)t.connections_opened);
    family(out, "trv_rpc_connections_refused_total", "counter", "Connections refused, by reason.");
    for (int r = 0; r < TRV_REFUSALS; ++r)
        append(out, "trv_rpc_connections_refused_total{reason=\"%s\"} %llu\n", refusal_names[r],
               (unsigned long long)t.refused[r]);
    family(out, "trv_rpc_trace_lines_dropped_total", "counter",
           "Trace lines dropped because standard output did not keep up.");
    append(out, "trv_rpc_trace_lines_dropped_total %llu\n", (unsigned long long)t.trace_lines_dropped);

    /* Functions never called are left out, which keeps a scrape short. */
    family(out, "trv_rpc_calls_total", "counter", "PKCS #11 calls served, by function and class of return value.");
    // Starts at 1 because trv_rpc_count_call drops ids of 0 and below, which leaves entry 0
    // unused.
    for (int f = 1; f < TRV_RPC_CALL_MAX; ++f) {
        const TrvCallTotals &c = t.functions[f];
        if (c.calls[TRV_RV_OK] + c.calls[TRV_RV_CALLER] + c.calls[TRV_RV_DEVICE] == 0)
            continue;
        // Once a function has any call, all its classes are written, those at zero too.
        for (int k = 0; k < TRV_RV_CLASSES; ++k)
            append(out, "trv_rpc_calls_total{function=\"%s\",class=\"%s\"} %llu\n", trv_rpc_calls[f].name,
                   class_names[k], (unsigned long long)c.calls[k]);
    }
    family(out, "trv_rpc_call_duration_seconds", "histogram", "Time the daemon took to answer a call, by function.");
    for (int f = 1; f < TRV_RPC_CALL_MAX; ++f) {
        const TrvCallTotals &c = t.functions[f];
        // Summed from the buckets rather than from `calls`, which may differ slightly while calls
        // are being counted. This way the +Inf bucket and the _count sample agree with the buckets
        // before them.
        uint64_t count = 0;
        for (int b = 0; b < TRV_DURATION_BUCKETS; ++b)
            count += c.buckets[b];
        if (count == 0)
            continue;
        const char *name = trv_rpc_calls[f].name;
        uint64_t cumulative = 0;
        for (int b = 0; b < TRV_DURATION_BUCKETS - 1; ++b) {
            // Prometheus expects each bucket to include the smaller ones, while the stored ones
            // stand alone: 3, 2, 0 are written as 3, 5, 5.
            cumulative += c.buckets[b];
            // Bounds are written in seconds, so 100000 ns appears as le="0.0001".
            append(out, "trv_rpc_call_duration_seconds_bucket{function=\"%s\",le=\"%g\"} %llu\n", name,
                   (double)trv_rpc_duration_bounds_ns[b] / 1e9, (unsigned long long)cumulative);
        }
        // The last bucket has no bound in the table, so the loop stops short of it; `count`
        // already includes it.
        append(out, "trv_rpc_call_duration_seconds_bucket{function=\"%s\",le=\"+Inf\"} %llu\n", name,
               (unsigned long long)count);
        append(out, "trv_rpc_call_duration_seconds_sum{function=\"%s\"} %.9f\n", name, (double)c.nanoseconds / 1e9);
        append(out, "trv_rpc_call_duration_seconds_count{function=\"%s\"} %llu\n", name, (unsigned long long)count);
    }
}
