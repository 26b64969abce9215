/*
 * The scale test: many idle connections held open to a daemon, each raw
 * (connect and the 8-byte application identifier, no request), and the
 * daemon's memory while it holds them.
 */
#ifndef TRV_BENCH_IDLE_H
#define TRV_BENCH_IDLE_H

#include "bench-daemon.h"

namespace trv_bench {

struct IdleResult {
    int connections = 0;   /* connections held */
    ProcStats before;      /* the daemon before the first one */
    ProcStats held;        /* while all are held and served by their threads */
};

IdleResult hold_idle_connections(const DaemonProcess &daemon, int count);

} // namespace trv_bench

#endif
