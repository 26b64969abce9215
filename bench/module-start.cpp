/*
 * trv-bench-module-start start MODULE
 * trv-bench-module-start cycle MODULE COUNT
 *
 * What a new process that uses a PKCS #11 module waits for, and what a
 * process that finalises and initialises its module again pays each time.
 * "start" loads MODULE, initialises it and makes one C_GetInfo, as a
 * command-line tool does before its own work, then writes one line: the
 * CLOCK_MONOTONIC time (ns) it was ready at, and the ns from before the
 * dlopen to then; it finalises the module and exits.  "cycle" loads MODULE
 * once and then, COUNT times, C_Initialize, C_GetSlotList, C_OpenSession,
 * C_CloseSession and C_Finalize (a conformance suite's fixture), writing
 * the ns of each cycle on a line of its own.  Any failure: a message on
 * standard error and exit status 1.
 */
#include "bench-pkcs11.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

using namespace trv_bench;

namespace {

long long monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int start(const char *path)
{
    long long begin = monotonic_ns();
    Module module(path);
    module.initialize();
    CK_INFO info;
    check_rv(module.f()->C_GetInfo(&info), "C_GetInfo");
    long long ready = monotonic_ns();
    printf("%lld %lld\n", ready, ready - begin);
    fflush(stdout);
    module.finalize();
    return 0;
}

/* One fixture's worth: initialise, the three calls, finalise. */
void one_cycle(Module &module, std::vector<CK_SLOT_ID> *slots)
{
    module.initialize();
    CK_FUNCTION_LIST_PTR f = module.f();
    CK_ULONG count = 0;
    check_rv(f->C_GetSlotList(CK_TRUE, nullptr, &count), "C_GetSlotList");
    if (count == 0)
        throw SetupError("no slot with a token");
    slots->resize(count);
    check_rv(f->C_GetSlotList(CK_TRUE, slots->data(), &count), "C_GetSlotList");
    CK_SESSION_HANDLE session;
    check_rv(f->C_OpenSession((*slots)[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session), "C_OpenSession");
    check_rv(f->C_CloseSession(session), "C_CloseSession");
    module.finalize();
}

int cycle(const char *path, int count)
{
    Module module(path);
    std::vector<CK_SLOT_ID> slots;
    /* Not timed: the first C_Initialize is a new process's, measured by
     * "start". */
    one_cycle(module, &slots);
    std::vector<long long> ns;
    ns.reserve((size_t)count);
    for (int i = 0; i < count; ++i) {
        long long begin = monotonic_ns();
        one_cycle(module, &slots);
        ns.push_back(monotonic_ns() - begin);
    }
    for (long long v : ns)
        printf("%lld\n", v);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        if (argc == 3 && !strcmp(argv[1], "start"))
            return start(argv[2]);
        if (argc == 4 && !strcmp(argv[1], "cycle"))
            return cycle(argv[2], atoi(argv[3]));
        fprintf(stderr, "usage: trv-bench-module-start start MODULE | cycle MODULE COUNT\n");
    } catch (const std::exception &e) {
        fprintf(stderr, "trv-bench-module-start: %s\n", e.what());
    }
    return 1;
}
