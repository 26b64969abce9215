/*
 * trv-bench-wake-cost: what a round trip costs when the server works before
 * it answers.
 *
 * The benchmark's floor echoes every frame at once.  A module call that
 * takes a millisecond (an RSA signature) leaves the client asleep for that
 * millisecond, and on a virtual machine a vCPU that has gone idle for that
 * long takes longer to wake than one that slept for a few microseconds.
 * This program measures that: a server process answers each request frame
 * after spinning for a given time, and the client reports the round trip
 * beyond that time, and the server's CPU time per round trip beyond it.
 * The same frames, sockets and system calls as the floor.
 *
 *   trv-bench-wake-cost [--work-us 0,50,200,600,1200] [--rounds 3000]
 *                       [--socket unix|tcp|both] [--repeat 3]
 */
#include "bench-socket.h"
#include "bench-pkcs11.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace trv_bench;

namespace {

/* Frames as long as those of a C_Sign request and its answer. */
const uint32_t kRequestLength = 64;
const uint32_t kResponseLength = 300;

double monotonic_us()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

double process_cpu_us()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

/* Busy, as a module computing a signature is: the CPU stays awake. */
void spin_for(double us)
{
    double until = monotonic_us() + us;
    while (monotonic_us() < until) {
    }
}

/* The server: answers every frame after `work_us` of spinning, and writes
 * its CPU time per answer beyond the spinning to `report` when the client
 * hangs up. */
[[noreturn]] void serve(SocketKind kind, int listener, double work_us, int report)
{
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0)
        _exit(1);
    if (kind == SocketKind::Tcp)
        set_tcp_nodelay(fd);
    std::vector<uint8_t> request(kRequestLength), response(kResponseLength, 0x5a);
    long answers = 0;
    double cpu_start = process_cpu_us();
    for (;;) {
        uint8_t head[4];
        if (!recv_exact(fd, head, 4) || !recv_exact(fd, request.data(), kRequestLength))
            break;
        spin_for(work_us);
        if (!send_frame(fd, response.data(), kResponseLength))
            break;
        ++answers;
    }
    double beyond = answers ? (process_cpu_us() - cpu_start) / (double)answers - work_us : 0;
    (void)!write(report, &beyond, sizeof beyond);
    _exit(0);
}

struct Measurement {
    double p50 = 0, mean = 0, server_cpu = 0;
};

bool measure(SocketKind kind, double work_us, int rounds, Measurement *out)
{
    Endpoint where;
    where.kind = kind;
    if (kind == SocketKind::Unix)
        where.path = "/tmp/trv-bench-wake-cost." + std::to_string(getpid());
    int listener = listen_on(&where);
    int report[2];
    if (pipe(report) != 0)
        return false;
    fflush(stdout); /* or the child would print it again */
    pid_t server = fork();
    if (server == 0) {
        close(report[0]);
        serve(kind, listener, work_us, report[1]);
    }
    close(report[1]);
    close(listener);
    int fd = connect_to(where);
    if (kind == SocketKind::Unix)
        unlink(where.path.c_str());

    std::vector<uint8_t> request(kRequestLength, 0xa5), response;
    std::vector<double> beyond;
    beyond.reserve((size_t)rounds);
    bool ok = true;
    for (int i = 0; i < rounds + rounds / 10 && ok; ++i) {
        double start = monotonic_us();
        uint32_t len = 0;
        ok = send_frame(fd, request.data(), kRequestLength) && recv_frame_like_client(fd, &response, &len) &&
             len == kResponseLength;
        if (i >= rounds / 10) /* the first tenth warms up */
            beyond.push_back(monotonic_us() - start - work_us);
    }
    close(fd);
    double server_cpu = 0;
    ok = read(report[0], &server_cpu, sizeof server_cpu) == (ssize_t)sizeof server_cpu && ok;
    close(report[0]);
    waitpid(server, nullptr, 0);
    if (!ok || beyond.empty())
        return false;
    std::sort(beyond.begin(), beyond.end());
    double sum = 0;
    for (double b : beyond)
        sum += b;
    out->p50 = beyond[beyond.size() / 2];
    out->mean = sum / (double)beyond.size();
    out->server_cpu = server_cpu;
    return true;
}

std::vector<double> parse_list(const char *text)
{
    std::vector<double> values;
    for (const char *p = text; *p;) {
        char *end;
        double v = strtod(p, &end);
        if (end == p || v < 0)
            return {};
        values.push_back(v);
        p = *end == ',' ? end + 1 : end;
        if (*end && *end != ',')
            return {};
    }
    return values;
}

[[noreturn]] void usage()
{
    fprintf(stderr, "usage: trv-bench-wake-cost [--work-us LIST] [--rounds N] [--socket unix|tcp|both] "
                    "[--repeat N]\n");
    exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<double> work = {0, 50, 200, 600, 1200};
    int rounds = 3000, repeat = 3;
    std::vector<SocketKind> kinds = {SocketKind::Unix, SocketKind::Tcp};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc)
            usage();
        const char *value = argv[++i];
        if (arg == "--work-us")
            work = parse_list(value);
        else if (arg == "--rounds")
            rounds = atoi(value);
        else if (arg == "--repeat")
            repeat = atoi(value);
        else if (arg == "--socket" && !strcmp(value, "unix"))
            kinds = {SocketKind::Unix};
        else if (arg == "--socket" && !strcmp(value, "tcp"))
            kinds = {SocketKind::Tcp};
        else if (arg == "--socket" && !strcmp(value, "both"))
            kinds = {SocketKind::Unix, SocketKind::Tcp};
        else
            usage();
    }
    if (work.empty() || rounds < 10 || repeat < 1)
        usage();

    printf("round trip of a %u-byte request and a %u-byte answer beyond the server's work, "
           "%d round trips per cell\n",
           kRequestLength, kResponseLength, rounds);
    printf("socket  run  work us   p50 us  mean us  server CPU us\n");
    try {
        /* The work times take turns within each run, so that a drift in the
         * machine's speed hits all of them alike. */
        for (SocketKind kind : kinds)
            for (int run = 1; run <= repeat; ++run)
                for (double w : work) {
                    Measurement m;
                    if (!measure(kind, w, rounds, &m)) {
                        fprintf(stderr, "trv-bench-wake-cost: the exchange failed\n");
                        return 1;
                    }
                    printf("%-6s  %3d  %7.0f  %7.1f  %7.1f  %13.1f\n", kind == SocketKind::Unix ? "unix" : "tcp", run,
                           w, m.p50, m.mean, m.server_cpu);
                    fflush(stdout);
                }
    } catch (const SetupError &e) {
        fprintf(stderr, "trv-bench-wake-cost: %s\n", e.what());
        return 1;
    }
    return 0;
}
