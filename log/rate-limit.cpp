/*
 * Times warnings per caller-held record, and one back-off deadline for the whole process, by the
 * monotonic clock, so setting the wall clock disturbs neither.
 */
#include "rate-limit.h"

#include "trv-log.h"

#include <time.h>

namespace {

/* CLOCK_MONOTONIC nanoseconds when the back-off ends; 0 for none yet. */
int64_t backoff_until = 0;

int64_t monotonic_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

} // namespace

void trv_rpc_warn_limited(TrvRateLimit *limit, const char *what, const char *detail)
{
    int64_t now = monotonic_ns();
    if (limit->last && now - limit->last < 1000000000) {
        // `last` stays as it is here, so a steady failure still warns again once a full second has
        // passed.
        limit->suppressed++;
        return;
    }
    if (limit->suppressed)
        trv_rpc_warn("%s: %s (%lu more since the last warning)", what, detail, limit->suppressed);
    else
        trv_rpc_warn("%s: %s", what, detail);
    limit->last = now;
    limit->suppressed = 0;
}

void trv_rpc_back_off(void)
{
    // A repeated call restarts the full 100 ms from now.
    backoff_until = monotonic_ns() + (int64_t)TRV_RPC_ACCEPT_BACKOFF_MS * 1000000;
}

bool trv_rpc_accept_backing_off(void)
{
    return backoff_until && monotonic_ns() < backoff_until;
}
