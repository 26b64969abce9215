#include "spin.h"

#include "socket.h"

#include <errno.h>
#include <sched.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>

namespace {

/* The waits a first miss skips, and the most that later ones do. */
const uint16_t kFirstBackoff = 8;
const uint16_t kMaxBackoff = 1024;
/* The least budget of a spin: a few tries. */
const int64_t kLeastBudgetNs = 5000;

std::atomic<uint32_t> cap_ns{TRV_SPIN_DEFAULT_US * 1000u};
std::atomic<int> spinners{0};
std::atomic<int> busy_calls{0};
std::atomic<int> allowed_cpus{0};

unsigned spinners_for_affinity()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) != 0)
        return 0;
    int cpus = CPU_COUNT(&set);
    allowed_cpus.store(cpus, std::memory_order_relaxed);
    if (cpus <= 1)
        return 0;
    return (unsigned)(cpus - 1) < TRV_SPIN_MAX_SPINNERS ? (unsigned)(cpus - 1) : TRV_SPIN_MAX_SPINNERS;
}

std::atomic<unsigned> &max_spinners()
{
    static std::atomic<unsigned> max{spinners_for_affinity()};
    return max;
}

inline void cpu_pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#else
    __asm__ __volatile__("" ::: "memory");
#endif
}

} // namespace

bool trv_spin_parse(const char *text, unsigned *us, std::string *why)
{
    char *end = nullptr;
    errno = 0;
    unsigned long v = text && *text >= '0' && *text <= '9' ? strtoul(text, &end, 10) : ULONG_MAX;
    if (!end || *end || errno || v > TRV_SPIN_MAX_US) {
        *why = "not a number of microseconds from 0 to " + std::to_string(TRV_SPIN_MAX_US) + ": " +
               std::string(text ? text : "");
        return false;
    }
    *us = (unsigned)v;
    return true;
}

void trv_spin_set_cap(unsigned us)
{
    cap_ns.store((us > TRV_SPIN_MAX_US ? TRV_SPIN_MAX_US : us) * 1000u, std::memory_order_relaxed);
    max_spinners().store(spinners_for_affinity(), std::memory_order_relaxed);
}

unsigned trv_spin_cap_us(void)
{
    return cap_ns.load(std::memory_order_relaxed) / 1000;
}

unsigned trv_spin_max_spinners(void)
{
    return max_spinners().load(std::memory_order_relaxed);
}

TrvSpinBusy::TrvSpinBusy()
{
    busy_calls.fetch_add(1, std::memory_order_relaxed);
}

TrvSpinBusy::~TrvSpinBusy()
{
    busy_calls.fetch_sub(1, std::memory_order_relaxed);
}

TrvSpinWait::TrvSpinWait(TrvSpin &spin, bool busy) : spin_(spin)
{
    int64_t cap = cap_ns.load(std::memory_order_relaxed);
    if (!cap) {
        recorded_ = true;
        return;
    }
    start_ns_ = trv_rpc_monotonic_ns();
    if (spin.skip > 0) {
        --spin.skip;
        return;
    }
    /* Like an adaptive mutex: twice the usual wait, so that a wait a
     * little longer than usual still ends in the spin. */
    int64_t budget = 2 * (int64_t)spin.estimate_ns + kLeastBudgetNs;
    if (budget > cap)
        budget = cap;
    unsigned max = max_spinners().load(std::memory_order_relaxed);
    int others_busy = busy_calls.load(std::memory_order_relaxed) - (busy ? 1 : 0);
    int spinning_before = spinners.fetch_add(1, std::memory_order_relaxed);
    /* Every other call in progress, every spinner and this one, and a CPU
     * for the side that answers. */
    if ((unsigned)spinning_before >= max ||
        others_busy + spinning_before + 2 > allowed_cpus.load(std::memory_order_relaxed)) {
        spinners.fetch_sub(1, std::memory_order_relaxed);
        return;
    }
    held_ = true;
    spun_ = true;
    deadline_ns_ = start_ns_ + budget;
}

TrvSpinWait::~TrvSpinWait()
{
    stop();
}

void TrvSpinWait::stop()
{
    deadline_ns_ = 0;
    if (held_) {
        spinners.fetch_sub(1, std::memory_order_relaxed);
        held_ = false;
    }
}

bool TrvSpinWait::again()
{
    if (!spinning())
        return false;
    if (trv_rpc_monotonic_ns() >= deadline_ns_) {
        stop();
        return false;
    }
    /* The CPU's pause between tries leaves the sibling hyperthread its
     * share.  No sched_yield: on a busy machine a thread that yields goes
     * behind every runnable thread of its CPU and sees its frame
     * milliseconds late, where a blocking receive's wake-up would have
     * run it at once; the budget bounds what the spin keeps of a CPU. */
    for (int i = 0; i < 16; ++i)
        cpu_pause();
    ++tries_;
    return true;
}

void TrvSpinWait::arrived()
{
    if (recorded_)
        return;
    recorded_ = true;
    bool hit = spinning();
    stop();
    if (spun_ && hit) {
        spin_.backoff = 0;
    } else if (spun_) {
        spin_.backoff = spin_.backoff ? (uint16_t)std::min<int>(2 * spin_.backoff, kMaxBackoff) : kFirstBackoff;
        spin_.skip = spin_.backoff;
    }
    int64_t cap = cap_ns.load(std::memory_order_relaxed);
    int64_t sample = trv_rpc_monotonic_ns() - start_ns_;
    sample = std::max<int64_t>(0, std::min<int64_t>(sample, 2 * cap));
    int64_t estimate = spin_.estimate_ns;
    estimate += (sample - estimate) / 8;
    spin_.estimate_ns = (uint32_t)estimate;
}

ssize_t trv_spin_recv(TrvSpinWait &wait, int fd, struct iovec *iov, int count)
{
    struct msghdr mh = {};
    mh.msg_iov = iov;
    mh.msg_iovlen = (size_t)count;
    for (;;) {
        bool trying = wait.spinning();
        ssize_t n = recvmsg(fd, &mh, trying ? MSG_DONTWAIT : 0);
        if (n > 0)
            wait.arrived();
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        /* Nothing yet: another try, or a blocking read once the budget is
         * spent.  A blocking read's EAGAIN is the socket's own time-out. */
        if (trying && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            wait.again();
            continue;
        }
        return -1;
    }
}
