/*
 * libtrv-failing-new.so: preloaded into the daemon by the out-of-memory
 * tests, it makes operator new fail on demand in the daemon's main thread,
 * the one that accepts and routes every connection.
 *
 *   TRV_FAILING_NEW_FILE=path   while this file exists, operator new in the
 *                               process's main thread fails (std::bad_alloc, or
 *                               null for the nothrow forms): every one when the
 *                               file holds 0 or nothing, else only the Nth one
 *                               since the file appeared when it holds N; other
 *                               threads are never touched
 *
 * It acts in the daemon's program only (a program that starts the daemon,
 * such as taskset, passes it on untouched), and there takes itself and
 * its setting out of the environment as the process starts, so that the
 * workers the main process spawns run without it.
 * Every allocation is malloc's, every release free's, so that a sanitizer's
 * allocator sees matching pairs.
 */
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

char trigger[4096];

bool is_the_daemon()
{
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0)
        return false;
    exe[n] = '\0';
    const char *name = strrchr(exe, '/');
    return strcmp(name ? name + 1 : exe, "trv-rpc-daemon-standalone") == 0;
}

__attribute__((constructor)) void take_setting()
{
    if (!is_the_daemon())
        return;
    const char *path = getenv("TRV_FAILING_NEW_FILE");
    if (path && strlen(path) < sizeof(trigger))
        strcpy(trigger, path);
    unsetenv("TRV_FAILING_NEW_FILE");
    unsetenv("LD_PRELOAD");
}

/* What the file asks, read as it appears (a file put in its place is a new
 * order): which allocation fails (0 for every one), and how many have been
 * made since. */
struct stat order = {};
long fail_at = 0;
long made = 0;

void read_order()
{
    char text[32] = {};
    int fd = open(trigger, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = read(fd, text, sizeof(text) - 1);
        text[n > 0 ? n : 0] = '\0';
        close(fd);
    }
    fail_at = strtol(text, nullptr, 10);
    made = 0;
}

bool failing()
{
    struct stat st;
    if (!trigger[0] || syscall(SYS_gettid) != getpid())
        return false;
    if (stat(trigger, &st) != 0) {
        order = {};
        return false;
    }
    if (st.st_ino != order.st_ino || st.st_ctim.tv_sec != order.st_ctim.tv_sec ||
        st.st_ctim.tv_nsec != order.st_ctim.tv_nsec) {
        order = st;
        read_order();
    }
    ++made;
    return fail_at <= 0 || made == fail_at;
}

void *allocate(size_t n, size_t alignment)
{
    if (failing())
        return nullptr;
    if (n == 0)
        n = 1;
    if (alignment <= alignof(std::max_align_t))
        return malloc(n);
    void *p = nullptr;
    return posix_memalign(&p, alignment, n) == 0 ? p : nullptr;
}

void *allocate_or_throw(size_t n, size_t alignment)
{
    void *p = allocate(n, alignment);
    if (!p)
        throw std::bad_alloc();
    return p;
}

} // namespace

void *operator new(size_t n) { return allocate_or_throw(n, 0); }
void *operator new[](size_t n) { return allocate_or_throw(n, 0); }
void *operator new(size_t n, std::align_val_t a) { return allocate_or_throw(n, (size_t)a); }
void *operator new[](size_t n, std::align_val_t a) { return allocate_or_throw(n, (size_t)a); }
void *operator new(size_t n, const std::nothrow_t &) noexcept { return allocate(n, 0); }
void *operator new[](size_t n, const std::nothrow_t &) noexcept { return allocate(n, 0); }
void *operator new(size_t n, std::align_val_t a, const std::nothrow_t &) noexcept { return allocate(n, (size_t)a); }
void *operator new[](size_t n, std::align_val_t a, const std::nothrow_t &) noexcept { return allocate(n, (size_t)a); }

void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete[](void *p, size_t) noexcept { free(p); }
void operator delete(void *p, std::align_val_t) noexcept { free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { free(p); }
void operator delete(void *p, size_t, std::align_val_t) noexcept { free(p); }
void operator delete[](void *p, size_t, std::align_val_t) noexcept { free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { free(p); }
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept { free(p); }
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept { free(p); }
