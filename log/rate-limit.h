/*
 * What keeps a failing loop from repeating itself as fast as it runs: a
 * warning (an accept without descriptors, a thread that cannot start, a
 * peer over its limit) is said at most once a second, with the count of
 * those left out; and an accept that fails for want of descriptors,
 * threads or memory, which fails again at once while the listener stays
 * readable, makes the loop leave the listener alone for a moment.  Used by
 * every process that accepts (the main process, shared mode, a worker).
 */
#ifndef TRV_LOG_RATE_LIMIT_H
#define TRV_LOG_RATE_LIMIT_H

#include <stdint.h>

/* One warning's record; zero-initialised (a static) it says the first one. */
typedef struct TrvRateLimit {
    int64_t last;
    unsigned long suppressed;
} TrvRateLimit;

/* Warns "WHAT: DETAIL" unless `limit` warned less than a second ago. */
void trv_rpc_warn_limited(TrvRateLimit *limit, const char *what, const char *detail);

/* How long the back-off after a failed accept lasts. */
#define TRV_RPC_ACCEPT_BACKOFF_MS 100

/* Starts the back-off; for failures of the same kind as an accept's
 * elsewhere (a thread start, memory for a connection). */
void trv_rpc_back_off(void);
/* True while the back-off lasts; the accept loop leaves the listener alone
 * until then. */
bool trv_rpc_accept_backing_off(void);

#endif
