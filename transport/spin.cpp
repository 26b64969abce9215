#include "spin.h"

#include "socket.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace {

/* The waits a first miss skips, and the most that later ones do. */
const uint16_t kFirstBackoff = 8;
const uint16_t kMaxBackoff = 1024;
/* The least budget of a spin: a few tries. */
const int64_t kLeastBudgetNs = 5000;
const int64_t kIdleRefreshNs = (int64_t)TRV_SPIN_IDLE_REFRESH_MS * 1000000;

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

/* The machine's idle CPUs, as the last reading of /proc/stat found them
 * against the one before: the figure (thousandths of a CPU, -1 unknown),
 * when it was read, and the one thread at a time that reads it again. */
struct MachineIdle {
    std::atomic<int> millicpus{-1};
    std::atomic<int64_t> read_ns{INT64_MIN / 2};
    std::atomic<bool> reading{false};
    std::atomic<int> assumed{(int)TrvMachineLoad::measured};
    /* Touched only by the thread that holds `reading`: the CPUs this
     * process may run on (read again at the first reading after each
     * trv_spin_set_cap), the last reading, and the text of the next. */
    cpu_set_t allowed;
    bool allowed_known = false;
    TrvCpuTimes last;
    char text[32 * 1024];
};

MachineIdle &machine()
{
    static MachineIdle m;
    return m;
}

/* Holds the right to touch the reading's own fields, waiting for it. */
void hold_reading(MachineIdle &m)
{
    while (m.reading.exchange(true, std::memory_order_acquire)) {
    }
}

/* The CPUs this process may run on are read again at the next reading
 * (trv_spin_set_cap: they may have changed), which starts afresh. */
void forget_allowed_cpus()
{
    MachineIdle &m = machine();
    hold_reading(m);
    m.allowed_known = false;
    m.reading.store(false, std::memory_order_release);
}

/* One reading of /proc/stat for the CPUs this process may run on: a fresh
 * descriptor each time, as a descriptor kept open in a library could be
 * closed or taken over by the application. */
bool read_cpu_times(const cpu_set_t &allowed, char *text, size_t room, TrvCpuTimes *out)
{
    int fd = open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n;
    do
        n = read(fd, text, room);
    while (n < 0 && errno == EINTR);
    close(fd);
    return n > 0 && trv_spin_parse_cpu_times(text, (size_t)n, allowed, out);
}

/* Reads the figure again (the caller holds `reading`). */
void refresh_machine_idle(MachineIdle &m, int64_t now_ns)
{
    if (!m.allowed_known) {
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof(set), &set) == 0 && (m.last.cpus == 0 || !CPU_EQUAL(&set, &m.allowed))) {
            m.allowed = set;
            m.last = TrvCpuTimes();
            m.millicpus.store(-1, std::memory_order_relaxed);
        }
        m.allowed_known = true;
    }
    TrvCpuTimes now;
    if (!read_cpu_times(m.allowed, m.text, sizeof(m.text), &now)) {
        /* No /proc/stat to tell: the process's own rules alone. */
        m.millicpus.store(INT_MAX, std::memory_order_relaxed);
    } else {
        if (m.last.cpus)
            m.millicpus.store(trv_spin_idle_millicpus(m.last, now), std::memory_order_relaxed);
        m.last = now;
    }
    m.read_ns.store(now_ns, std::memory_order_relaxed);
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
    forget_allowed_cpus();
}

unsigned trv_spin_cap_us(void)
{
    return cap_ns.load(std::memory_order_relaxed) / 1000;
}

unsigned trv_spin_max_spinners(void)
{
    return max_spinners().load(std::memory_order_relaxed);
}

bool trv_spin_parse_cpu_times(const char *text, size_t len, const cpu_set_t &allowed, TrvCpuTimes *out)
{
    *out = TrvCpuTimes();
    const char *p = text, *end = text + len;
    /* The first line sums every CPU ("cpu  ..."); one line per CPU follows
     * ("cpu3 ..."), then lines of other names. */
    while (p < end) {
        const char *eol = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p)));
        if (!eol)
            break; /* a line cut off by the buffer's end */
        if (end - p < 4 || memcmp(p, "cpu", 3) != 0)
            break;
        const char *q = p + 3;
        if (*q >= '0' && *q <= '9') {
            char *after;
            unsigned long cpu = strtoul(q, &after, 10);
            /* user nice system idle iowait irq softirq steal; guest time
             * is counted in user already. */
            uint64_t field[8] = {};
            int got = 0;
            for (q = after; got < 8 && q < eol; ++got) {
                unsigned long long v = strtoull(q, &after, 10);
                if (after == q || after > eol)
                    break;
                field[got] = v;
                q = after;
            }
            if (got >= 4 && cpu < CPU_SETSIZE && CPU_ISSET(cpu, &allowed)) {
                out->idle += field[3] + field[4];
                for (uint64_t f : field)
                    out->total += f;
                out->cpus++;
            }
        }
        p = eol + 1;
    }
    return out->cpus > 0;
}

int trv_spin_idle_millicpus(const TrvCpuTimes &before, const TrvCpuTimes &after)
{
    if (before.cpus != after.cpus || after.total <= before.total || after.idle < before.idle)
        return -1;
    uint64_t idle = after.idle - before.idle, total = after.total - before.total;
    if (idle > total)
        idle = total;
    return (int)(idle * 1000 * (uint64_t)after.cpus / total);
}

bool trv_spin_machine_idle(int64_t now_ns)
{
    MachineIdle &m = machine();
    int assumed = m.assumed.load(std::memory_order_relaxed);
    if (assumed != (int)TrvMachineLoad::measured)
        return assumed == (int)TrvMachineLoad::idle;
    if (now_ns - m.read_ns.load(std::memory_order_relaxed) >= kIdleRefreshNs &&
        !m.reading.exchange(true, std::memory_order_acquire)) {
        refresh_machine_idle(m, now_ns);
        m.reading.store(false, std::memory_order_release);
    }
    return m.millicpus.load(std::memory_order_relaxed) >= TRV_SPIN_IDLE_MILLICPUS;
}

void trv_spin_assume_machine(TrvMachineLoad load)
{
    machine().assumed.store((int)load, std::memory_order_relaxed);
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
    /* A wait that usually takes longer than any spin may last would only
     * burn the budget and block after all. */
    int64_t usual = spin.estimate_ns;
    if (usual > cap)
        return;
    /* About as long as the usual wait, so that one a little longer than
     * usual still ends in the spin. */
    int64_t budget = usual + usual / 2 + kLeastBudgetNs;
    if (budget > cap)
        budget = cap;
    unsigned max = max_spinners().load(std::memory_order_relaxed);
    if (!max || !trv_spin_machine_idle(start_ns_))
        return;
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
    budget_ns_ = budget;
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
