/*
 * Spinning before blocking.  A thread that waits for the other side's next
 * frame (the client for an answer, the daemon's connection thread for the
 * next request) tries its read without blocking for a short while before
 * it blocks: a thread put to sleep costs a wake-up on another CPU when the
 * frame arrives, tens of microseconds on a virtual machine, more than most
 * calls take.
 *
 * Each connection learns how long its waits take (the client keeps a record
 * per function of each connection, since an RSA signature's answer takes
 * ten times its C_SignInit's, the daemon one per connection): a moving
 * average of recent waits, each measured whether it spun or slept.  A wait
 * spins for about as long as its record says (one and a half times the
 * average and a few microseconds more, at most the cap: PKCS11_DAEMON_SPIN,
 * microseconds; 0 turns spinning off), and not at all when the average is
 * longer than the cap, since such a spin would only burn its budget and
 * block after all (an RSA signature, an application that pauses between
 * calls).  A spin that found its frame keeps the record spinning; one that
 * spent its budget and had to block after all stops it for the next 8
 * waits, then 16, 32 and so on up to 1024 (each ended by one try, a probe),
 * until a spin finds its frame again: a busy machine, where the answering
 * thread waits for the very CPU that spins (a wake-up puts it on the
 * waker's CPU when no other is idle), stops the spinning at once.
 *
 * A spinning thread must never take the CPU from the thread that would
 * answer it, nor from anyone else's work: nothing spins unless the machine
 * has had an idle CPU among those this process may run on (/proc/stat's
 * idle time over the last few tens of milliseconds, read by whichever
 * waiting thread finds the figure stale, at most once per
 * TRV_SPIN_IDLE_REFRESH_MS); a process spins on no more threads at once
 * than TRV_SPIN_MAX_SPINNERS, and only while its calls in progress
 * (TrvSpinBusy), its spinners and the spinning thread itself leave a CPU
 * free of the ones it may run on (sched_getaffinity), for the side that
 * answers; on one CPU not at all; the loop pauses the CPU (x86 pause, ARM
 * yield) between its tries.
 */
#ifndef TRV_SPIN_H
#define TRV_SPIN_H

#include <sched.h>
#include <stddef.h>
#include <stdint.h>
#include <string>
#include <sys/uio.h>
#include <sys/types.h>

/* The cap when PKCS11_DAEMON_SPIN is not set, and the largest one taken.
 * The default covers the quick calls of a soft token (a signature's
 * C_SignInit and C_Sign with an ECDSA key, some 30 to 90 us each), not its
 * RSA signatures (a millisecond and more), which never spin. */
constexpr unsigned TRV_SPIN_DEFAULT_US = 200, TRV_SPIN_MAX_US = 10000;
/* The most threads of one process that spin at once. */
constexpr unsigned TRV_SPIN_MAX_SPINNERS = 2;

/* Reads a PKCS11_DAEMON_SPIN value: microseconds from 0 to TRV_SPIN_MAX_US.
 * False with the reason in `why`. */
bool trv_spin_parse(const char *text, unsigned *us, std::string *why);
/* The cap of every wait of this process, in microseconds (0: no spinning).
 * Set before connections start; reading the affinity mask again here. */
void trv_spin_set_cap(unsigned us);
unsigned trv_spin_cap_us(void);
/* How many threads of this process may spin at once (0 on one CPU). */
unsigned trv_spin_max_spinners(void);

/* The machine's CPU time as /proc/stat counts it, summed over the CPUs
 * this process may run on: idle (idle and iowait) and all, in the file's
 * ticks. */
struct TrvCpuTimes {
    uint64_t idle = 0;
    uint64_t total = 0;
    int cpus = 0;
};

/* Sums the "cpuN" lines of /proc/stat's text for the CPUs in `allowed`;
 * false when it names none of them. */
bool trv_spin_parse_cpu_times(const char *text, size_t len, const cpu_set_t &allowed, TrvCpuTimes *out);
/* The CPUs that were idle on average between two readings, in thousandths
 * of a CPU; -1 when the two do not tell (no tick passed, another set of
 * CPUs). */
int trv_spin_idle_millicpus(const TrvCpuTimes &before, const TrvCpuTimes &after);

/* How often at most the machine's idle CPUs are read, and how many (in
 * thousandths) a wait needs to spin: one whole CPU idle on average, which
 * a thread runnable and waiting for a CPU never leaves. */
constexpr int TRV_SPIN_IDLE_REFRESH_MS = 100;
constexpr int TRV_SPIN_IDLE_MILLICPUS = 1000;

/* Whether the machine has had idle CPUs lately, by the figure read at most
 * every TRV_SPIN_IDLE_REFRESH_MS (read again now when it is older; `now_ns`
 * CLOCK_MONOTONIC).  False until two readings tell; true where /proc/stat
 * cannot be read, the process's own rules then being the only ones. */
bool trv_spin_machine_idle(int64_t now_ns);

/* Tests decide what the machine looks like to the spin: idle or busy
 * whatever /proc/stat says, or as measured (the default). */
enum class TrvMachineLoad { measured, idle, busy };
void trv_spin_assume_machine(TrvMachineLoad load);

/* One connection's record; zero-initialised it spins a little at first. */
struct TrvSpin {
    /* Moving average of the recent waits, each counted as at most twice
     * the cap, ns. */
    uint32_t estimate_ns = 0;
    /* Waits left that do not spin, after a spin that missed. */
    uint16_t skip = 0;
    /* How many the last miss made skip (0 after a hit). */
    uint16_t backoff = 0;
};

/* A call in progress in this process while it lives: on the client from
 * its request's sending to its answer, in the daemon from its request's
 * arrival to its answer's writing. */
class TrvSpinBusy {
public:
    TrvSpinBusy();
    ~TrvSpinBusy();
    TrvSpinBusy(const TrvSpinBusy &) = delete;
    TrvSpinBusy &operator=(const TrvSpinBusy &) = delete;
};

/* One wait of a connection: decides at its start whether and how long to
 * spin, and records how long the wait lasted when told it ended.  `busy`:
 * the waiting thread's own call is one of the process's calls in progress
 * (the client's wait for its answer). */
class TrvSpinWait {
public:
    explicit TrvSpinWait(TrvSpin &spin, bool busy = false);
    ~TrvSpinWait();
    TrvSpinWait(const TrvSpinWait &) = delete;
    TrvSpinWait &operator=(const TrvSpinWait &) = delete;

    /* Whether the next try is one that must not block. */
    bool spinning() const { return deadline_ns_ != 0; }
    /* How long this wait may spin in all, ns (0: it does not). */
    int64_t budget_ns() const { return spun_ ? budget_ns_ : 0; }
    /* After a try that found nothing: pauses and says whether to try again
     * without blocking; false once the budget is spent (spinning() is then
     * false). */
    bool again();
    /* The awaited bytes arrived: the wait's length goes into the estimate. */
    void arrived();

private:
    void stop();
    TrvSpin &spin_;
    int64_t start_ns_ = 0;
    int64_t deadline_ns_ = 0;
    int64_t budget_ns_ = 0;
    bool spun_ = false;
    bool held_ = false;
    bool recorded_ = false;
    unsigned tries_ = 0;
};

/* recvmsg on `fd` into `iov`, first without blocking as `wait` allows,
 * then blocking: more than 0 bytes read (the wait then has arrived), 0 at
 * the end of the stream, -1 with errno on a failure (EAGAIN when the
 * socket's own time-out ended the blocking read).  An interrupted receive
 * is tried again. */
ssize_t trv_spin_recv(TrvSpinWait &wait, int fd, struct iovec *iov, int count);

#endif
