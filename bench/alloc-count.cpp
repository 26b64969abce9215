/*
 * An LD_PRELOAD heap-call counter.  It replaces malloc and its relatives
 * with thin wrappers that bump counters and call glibc's own allocator
 * (__libc_malloc and friends, which need no dlsym and so cannot recurse
 * into the wrappers while they are being set up).
 *
 * A call whose return address lies in the executable's code is the
 * daemon's own; everything else comes from the loaded module, its
 * libraries or the C++ runtime.  The counters sit in the file that
 * TRV_ALLOC_COUNT_FILE names, mapped shared, so the benchmark samples them
 * before and after a run of requests while the daemon keeps serving.  Calls
 * made before the file is mapped (the dynamic loader's own) go to a private
 * copy and are not reported.
 */
#include "alloc-count.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <fcntl.h>
#include <link.h>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *block, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *block);
}

namespace {

using trv_bench::AllocCounters;
using trv_bench::HeapCalls;

AllocCounters early_counters;
AllocCounters *counters = &early_counters;

/* The executable's code, [exe_low, exe_high). */
uintptr_t exe_low = 0;
uintptr_t exe_high = 0;

enum class Kind { Alloc, Realloc, Free };

void bump(HeapCalls &calls, Kind kind, size_t bytes)
{
    switch (kind) {
    case Kind::Alloc:
        calls.allocs.fetch_add(1, std::memory_order_relaxed);
        break;
    case Kind::Realloc:
        calls.reallocs.fetch_add(1, std::memory_order_relaxed);
        break;
    case Kind::Free:
        calls.frees.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    calls.bytes.fetch_add(bytes, std::memory_order_relaxed);
}

inline void count(void *caller, Kind kind, size_t bytes)
{
    bump(counters->all, kind, bytes);
    uintptr_t at = reinterpret_cast<uintptr_t>(caller);
    if (at >= exe_low && at < exe_high)
        bump(counters->own, kind, bytes);
}

/* The first object dl_iterate_phdr reports is the executable. */
int find_executable_code(dl_phdr_info *info, size_t, void *)
{
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X))
            continue;
        exe_low = info->dlpi_addr + ph.p_vaddr;
        exe_high = exe_low + ph.p_memsz;
        break;
    }
    return 1;
}

/* Maps the shared file once the process is far enough to open files. */
__attribute__((constructor)) void set_up_counters()
{
    dl_iterate_phdr(find_executable_code, nullptr);
    const char *path = getenv("TRV_ALLOC_COUNT_FILE");
    if (!path || !*path)
        return;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    void *area = MAP_FAILED;
    if (ftruncate(fd, sizeof(AllocCounters)) == 0)
        area = mmap(nullptr, sizeof(AllocCounters), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (area == MAP_FAILED)
        return;
    auto *shared = new (area) AllocCounters{};
    shared->magic = trv_bench::kAllocCountMagic;
    counters = shared;
}

} // namespace

#define CALLER __builtin_return_address(0)

extern "C" {

__attribute__((visibility("default"))) void *malloc(size_t size)
{
    count(CALLER, Kind::Alloc, size);
    return __libc_malloc(size);
}

__attribute__((visibility("default"))) void *calloc(size_t n, size_t size)
{
    count(CALLER, Kind::Alloc, n * size);
    return __libc_calloc(n, size);
}

__attribute__((visibility("default"))) void *realloc(void *block, size_t size)
{
    if (!block)
        count(CALLER, Kind::Alloc, size);
    else if (size == 0)
        count(CALLER, Kind::Free, 0);
    else
        count(CALLER, Kind::Realloc, size);
    return __libc_realloc(block, size);
}

__attribute__((visibility("default"))) void free(void *block)
{
    if (block)
        count(CALLER, Kind::Free, 0);
    __libc_free(block);
}

__attribute__((visibility("default"))) void *memalign(size_t alignment, size_t size)
{
    count(CALLER, Kind::Alloc, size);
    return __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) void *aligned_alloc(size_t alignment, size_t size)
{
    count(CALLER, Kind::Alloc, size);
    return __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) int posix_memalign(void **out, size_t alignment, size_t size)
{
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    count(CALLER, Kind::Alloc, size);
    void *block = __libc_memalign(alignment, size);
    if (!block)
        return ENOMEM;
    *out = block;
    return 0;
}

} // extern "C"
