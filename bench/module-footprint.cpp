/*
 * trv-bench-module-footprint [MODULE]: a bare process that loads MODULE and
 * initialises it as the daemon's workers do, makes one C_GetInfo (a worker
 * answers a new application's first call), says "ready" on its standard
 * output and waits until its standard input closes, while the benchmark
 * reads its memory.  Without MODULE it loads nothing: the floor of any
 * process of this size.
 */
#include "bench-pkcs11.h"

#include <cstdio>
#include <memory>
#include <unistd.h>

using namespace trv_bench;

int main(int argc, char **argv)
{
    std::unique_ptr<Module> module;
    try {
        if (argc > 1) {
            module = std::make_unique<Module>(argv[1]);
            module->initialize();
            CK_INFO info;
            check_rv(module->f()->C_GetInfo(&info), "C_GetInfo");
        }
    } catch (const std::exception &e) {
        fprintf(stderr, "trv-bench-module-footprint: %s\n", e.what());
        return 1;
    }
    puts("ready");
    fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return 0;
}
