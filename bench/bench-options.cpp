/*
 * Turns the command line into an Options record, starting from the defaults in that struct and
 * overwriting what the flags name. Arguments are read as pairs of flag and value, and the small
 * parsers check and convert a value before it is stored. Errors do not travel back to the caller:
 * they go to usage, which prints the reason and ends the process. A record that parse_options
 * returns has therefore passed the range checks and names both a daemon and a client.
 */
#include "bench-options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace trv_bench {

namespace {

// The defaults quoted here are plain text, separate from the initialisers in Options. Changing one
// means changing the other, and a new flag needs a line here as well as a branch in parse_options.
const char kUsage[] =
    "usage: trv-bench --daemon PATH --client PATH [options]\n"
    "  --module PATH         PKCS #11 module (default /usr/lib/softhsm/libsofthsm2.so)\n"
    "  --out DIR             results directory (default build/bench)\n"
    "  --token LABEL         token label (default bench)\n"
    "  --threads LIST        client thread counts (default 1,2,4,8,16,64)\n"
    "  --ops LIST            operations (default all; see the table's names)\n"
    "  --modes LIST          direct,tcp,nospin-tcp,tls,nospin-tls,unix,nospin-unix,shared-tcp,shared-unix,\n"
    "                        floor-tcp,floor-spin-tcp,floor-unix,floor-spin-unix (default all; nospin-*:\n"
    "                        daemon and client with PKCS11_DAEMON_SPIN=0; floor-spin-*: both ends spin)\n"
    "  --warmup S            warm-up per cell in seconds (default 0.2)\n"
    "  --duration S          measured time per cell (default 1)\n"
    "  --slow-duration S     measured time for RSA signing and the 1 MiB digest (default 1)\n"
    "  --repeat N            runs per cell, the median is kept (default 1)\n"
    "  --idle N              idle connections to hold, 0 to skip (default 1000)\n"
    "  --idle-applications N the applications they belong to (default 10)\n"
    "  --quiet S             seconds of nothing served after quick calls, each spinning daemon's\n"
    "                        CPU and the application's measured over them, 0 to skip (default 1)\n"
    "  --new-apps N          new applications timed per daemon, with and without a spare\n"
    "                        worker, 0 to skip (default 200)\n"
    "  --applications N      applications held with one connection each, 0 to skip (default 100)\n"
    "  --footprint PATH      trv-bench-module-footprint, to measure the module in a bare process\n"
    "  --starter PATH        trv-bench-module-start, for the in-process cycle, new processes and bursts\n"
    "  --starts N            cycles and processes per module-start row, 0 to skip (default 100)\n"
    "  --alloc-lib PATH      heap-call counter to preload into a third daemon\n"
    "  --alloc-requests N    requests per operation for the heap count (default 2000)\n"
    "  --strace PATH         strace binary, to count the daemon's system calls\n"
    "  --strace-requests N   requests for the system call count (default 5000)\n"
    "  --tls-dir DIR         certificates for the tls mode (scripts/tls-certs.sh); without, no tls mode\n"
    "  --tls-setups N        connection set-ups timed with a full and a resumed handshake (default 300)\n"
    "environment: SOFTHSM2_CONF (the token store), TRV_BENCH_USER_PIN (default 1234)\n"
    "writes DIR/bench-results.json; scripts/bench-report.py checks the targets and writes the reports\n";

// Being noreturn lets the parsers call this in the middle of a check and carry on below as if the
// value were good. A null reason prints the help alone.
[[noreturn]] void usage(const char *why)
{
    if (why)
        fprintf(stderr, "trv-bench: %s\n", why);
    fputs(kUsage, stderr);
    // Asking for help ends with the same status as a bad line.
    exit(2);
}

// Empty items are dropped, so "1,,4," gives "1" and "4". Spaces are kept as part of an item. A
// text with no items gives an empty list, which for --ops and --modes means the full set.
std::vector<std::string> split_list(const std::string &text)
{
    std::vector<std::string> items;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty())
            items.push_back(item);
    return items;
}

double parse_seconds(const char *text)
{
    char *end;
    // Trailing text such as "0.5s" leaves end short of the terminator and is refused. Writing the
    // test as !(v > 0) also refuses NaN, for which every comparison is false, along with zero,
    // negative numbers and an empty text. Exactly 3600 is accepted.
    double v = strtod(text, &end);
    if (*end || !(v > 0) || v > 3600)
        usage("durations are seconds between 0 and 3600");
    return v;
}

int parse_count(const char *text, int low, int high)
{
    char *end;
    // Both bounds are inclusive. A number too large for long is clamped by strtol to its maximum,
    // which is above the limits used here and so is refused. The cast to int loses nothing, since
    // the largest limit passed is 10000000.
    long v = strtol(text, &end, 10);
    if (*end || v < low || v > high)
        usage("a count is out of range");
    return (int)v;
}

// Counts keep their order and duplicates, and each must lie between 1 and 1024. A list such as ","
// has no items and is refused, unlike the empty list of --ops.
std::vector<int> parse_threads(const char *text)
{
    std::vector<int> counts;
    for (const std::string &item : split_list(text))
        counts.push_back(parse_count(item.c_str(), 1, 1024));
    if (counts.empty())
        usage("--threads needs at least one count");
    return counts;
}

} // namespace

Options parse_options(int argc, char **argv)
{
    Options o;
    // The environment is read before the flags, and no flag sets the PIN. The default in Options
    // stays when the variable is not set.
    if (const char *pin = getenv("TRV_BENCH_USER_PIN"))
        o.user_pin = pin;
    for (int i = 1; i < argc; ++i) {
        const char *flag = argv[i];
        // Tested before the check for a value, since help is the one flag that takes none and may
        // stand last.
        if (!strcmp(flag, "--help") || !strcmp(flag, "-h"))
            usage(nullptr);
        if (i + 1 >= argc)
            usage("every option takes a value");
        // This step consumes the value and the loop's own step moves on to the next flag. The
        // value is taken as it stands, even if it begins with dashes: "--out --help" names a
        // directory. When a flag is repeated, the last value wins.
        const char *v = argv[++i];
        // For --quiet, the exact text "0" is handled apart because parse_seconds refuses zero;
        // "0.0" still goes to the parser and is refused. For the counts, a lower bound of 0 marks
        // the probes that can be skipped.
        if (!strcmp(flag, "--daemon"))
            o.daemon_path = v;
        else if (!strcmp(flag, "--client"))
            o.client_path = v;
        else if (!strcmp(flag, "--module"))
            o.module_path = v;
        else if (!strcmp(flag, "--out"))
            o.out_dir = v;
        else if (!strcmp(flag, "--token"))
            o.token_label = v;
        else if (!strcmp(flag, "--threads"))
            o.threads = parse_threads(v);
        else if (!strcmp(flag, "--ops"))
            o.ops = split_list(v);
        else if (!strcmp(flag, "--modes"))
            o.modes = split_list(v);
        else if (!strcmp(flag, "--warmup"))
            o.warmup_s = parse_seconds(v);
        else if (!strcmp(flag, "--duration"))
            o.duration_s = parse_seconds(v);
        else if (!strcmp(flag, "--slow-duration"))
            o.slow_duration_s = parse_seconds(v);
        else if (!strcmp(flag, "--repeat"))
            o.repeat = parse_count(v, 1, 99);
        else if (!strcmp(flag, "--idle"))
            o.idle_connections = parse_count(v, 0, 100000);
        else if (!strcmp(flag, "--idle-applications"))
            o.idle_applications = parse_count(v, 1, 256);
        else if (!strcmp(flag, "--quiet"))
            o.quiet_seconds = strcmp(v, "0") ? parse_seconds(v) : 0;
        else if (!strcmp(flag, "--new-apps"))
            o.new_applications = parse_count(v, 0, 100000);
        else if (!strcmp(flag, "--applications"))
            o.held_applications = parse_count(v, 0, 256);
        else if (!strcmp(flag, "--footprint"))
            o.footprint_path = v;
        else if (!strcmp(flag, "--starter"))
            o.starter_path = v;
        else if (!strcmp(flag, "--starts"))
            o.module_starts = parse_count(v, 0, 100000);
        else if (!strcmp(flag, "--alloc-lib"))
            o.alloc_lib = v;
        else if (!strcmp(flag, "--alloc-requests"))
            o.alloc_requests = parse_count(v, 1, 10000000);
        else if (!strcmp(flag, "--strace"))
            o.strace_path = v;
        else if (!strcmp(flag, "--strace-requests"))
            o.strace_requests = parse_count(v, 1, 10000000);
        else if (!strcmp(flag, "--tls-dir"))
            o.tls_dir = v;
        else if (!strcmp(flag, "--tls-setups"))
            o.tls_setups = parse_count(v, 0, 100000);
        else
            usage("unknown option");
    }
    // Checked after the loop because flags may come in any order. An empty path given on the
    // command line is treated like a missing one.
    if (o.daemon_path.empty() || o.client_path.empty())
        usage("--daemon and --client are required");
    // A PKCS #11 token label is a field of 32 bytes padded with blanks, so a longer name could not
    // match. The size is counted in bytes, not in displayed characters.
    if (o.token_label.empty() || o.token_label.size() > 32)
        usage("a token label has 1 to 32 characters");
    return o;
}

} // namespace trv_bench
