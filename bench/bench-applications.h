/*
 * What application isolation costs beyond the calls: how long a new
 * application waits for its first answer (with a spare worker ready, and
 * without one), and the memory of many applications, each served by a
 * worker process with its own module instance.
 */
#ifndef TRV_BENCH_APPLICATIONS_H
#define TRV_BENCH_APPLICATIONS_H

#include "bench-daemon-tree.h"
#include "bench-daemon.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace trv_bench {

struct LatencySummary {
    int samples = 0;
    double p50_us = 0, p99_us = 0, mean_us = 0, max_us = 0;
};

/* The percentiles, mean and maximum of samples in microseconds. */
LatencySummary summarize(std::vector<double> us);

/* A daemon of the application probes. */
struct ProbeDaemon {
    std::string name;
    const DaemonProcess *daemon;
    WorkerPolicy policy;
};

struct NewApplicationResult {
    std::string daemon; /* the ProbeDaemon's name */
    bool isolated = true;
    int spares = 0;
    LatencySummary first_call; /* connect, handshake and the first C_GetInfo */
    LatencySummary handshake;  /* connect and handshake alone */
    int failures = 0;          /* refused connections or wrong answers */
    int unsettled = 0;         /* times the workers did not settle before a sample */
};

/* `count` new applications on each daemon, taking turns: each connects
 * with an id of its own, handshakes, calls C_GetInfo once and leaves.  The
 * next one comes when the daemon's workers have settled again, as a new
 * application finds a daemon that has been quiet for a while.  The first
 * application of each daemon is not counted: it found the worker the
 * daemon started to check the module. */
std::vector<NewApplicationResult> measure_new_applications(const std::vector<ProbeDaemon> &daemons, int count,
                                                           uint64_t first_appid);

/* `count` new applications on one daemon, each connecting the moment the
 * one before it has gone (as a test suite or a shell loop of command-line
 * tools starts them), after the workers have settled once: what each
 * waits for its first answer when the daemon has had no quiet moment.
 * Each stays `stay` after its first answer (a command-line tool's own
 * work), none at all by default.  Reported as `name`. */
NewApplicationResult measure_back_to_back(const ProbeDaemon &d, const std::string &name, int count,
                                          uint64_t first_appid,
                                          std::chrono::milliseconds stay = std::chrono::milliseconds(0));

struct ApplicationsHeld {
    int applications = 0; /* held, one connection each */
    TreeStats before;     /* the daemon with no application */
    TreeStats held;
};

/* `count` applications with one connection each (handshake and one
 * C_GetInfo), held open while the daemon's memory is read. */
ApplicationsHeld hold_applications(const ProbeDaemon &d, int count, uint64_t first_appid);

/* The module loaded and initialised in a bare process (one C_GetInfo
 * made), and the same process without the module. */
struct ModuleFootprint {
    bool measured = false;
    long rss_kb = 0, pss_kb = 0;
    long bare_rss_kb = 0, bare_pss_kb = 0;
};

/* Runs `program` (trv-bench-module-footprint) with and without `module`. */
ModuleFootprint measure_module_footprint(const std::string &program, const std::string &module);

struct ApplicationsRecord {
    std::vector<NewApplicationResult> new_apps;
    ApplicationsHeld held;
    ModuleFootprint footprint;
};

} // namespace trv_bench

#endif
