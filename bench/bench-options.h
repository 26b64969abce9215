/*
 * The benchmark's command line.  Paths and durations come from the command
 * line; the user PIN comes from the environment (TRV_BENCH_USER_PIN, with
 * the token script's default), so it never shows in a process list.
 */
#ifndef TRV_BENCH_OPTIONS_H
#define TRV_BENCH_OPTIONS_H

#include <string>
#include <vector>

namespace trv_bench {

struct Options {
    std::string daemon_path;             /* trv-rpc-daemon-standalone */
    std::string client_path;             /* libtrv-rpc-client.so */
    std::string module_path = "/usr/lib/softhsm/libsofthsm2.so";
    std::string out_dir = "build/bench";
    std::string token_label = "bench";
    std::string user_pin = "1234";
    std::vector<int> threads = {1, 2, 4, 8, 16, 64};
    std::vector<std::string> ops;         /* empty: all */
    std::vector<std::string> modes;       /* empty: all */
    double warmup_s = 0.2;
    double duration_s = 1.0;
    /* For the operations that take milliseconds each (RSA signing, the
     * megabyte digest), where fewer seconds give as many samples. */
    double slow_duration_s = 1.0;
    /* Each cell runs this many times and keeps the run with the median
     * throughput, which steadies the numbers on a shared machine. */
    int repeat = 1;
    int idle_connections = 1000;          /* 0: skip the idle test */
    int idle_applications = 10;           /* the application ids they spread over */
    double quiet_seconds = 1;             /* nothing served after spinning calls; 0 to skip */
    /* New applications per daemon of the start-up probe (with a spare
     * worker and without); 0 skips it. */
    int new_applications = 200;
    int held_applications = 100;          /* held with one connection each; 0: skip */
    std::string footprint_path;           /* trv-bench-module-footprint; empty: skip */
    std::string starter_path;             /* trv-bench-module-start; empty: no module-start rows */
    int module_starts = 100;              /* cycles and processes per module-start row */
    std::string alloc_lib;                /* empty: skip the heap count */
    int alloc_requests = 2000;
    std::string strace_path;              /* empty: skip the syscall count */
    /* ca.pem, daemon.pem, daemon.key, client.pem and client.key for the
     * tls mode (scripts/tls-certs.sh makes them); empty: no tls mode. */
    std::string tls_dir;
    int tls_setups = 300;                 /* connection set-ups of each kind */
    int strace_requests = 5000;
};

/* Parses argv; prints the usage and exits with status 2 on a bad line. */
Options parse_options(int argc, char **argv);

} // namespace trv_bench

#endif
