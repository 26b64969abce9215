/*
 * What GET /metrics shows: the serving side's counts, summed over the
 * processes that serve, and what only the main process knows (its
 * applications, workers, their starts and crashes).
 */
#ifndef TRV_DAEMON_SCRAPE_H
#define TRV_DAEMON_SCRAPE_H

#include "metrics.h"

#include <stdint.h>
#include <string>

/* The main process's own figures under application isolation. */
struct SupervisorFigures {
    unsigned applications;
    unsigned workers;
    uint64_t worker_starts;
    uint64_t worker_crashes;
};

/* Appends the metrics text.  `totals` holds the serving pages' sums; the
 * allow-list's refusals and this process's dropped trace lines are added
 * here.  `figures` is null in shared mode. */
void daemon_scrape(TrvMetricsTotals totals, const SupervisorFigures *figures, std::string *out);

#endif
