/*
 * Spinning before blocking.  A thread that waits for the other side's next
 * frame (the client for an answer, the daemon's connection thread for the
 * next request) tries its read without blocking for a short while before
 * it blocks: a thread put to sleep costs a wake-up on another CPU when the
 * frame arrives, tens of microseconds on a virtual machine, more than most
 * calls take.
 *
 * Each connection learns whether spinning pays (the client keeps a record
 * per function of each connection, since a signature's answer takes ten
 * times its C_SignInit's, the daemon one per connection): a spin that
 * found its frame keeps the connection spinning; one that spent its budget
 * and had to block after all stops the connection's spinning for the next
 * 8 waits, then 16, 32 and so on up to 1024 (each ended by one try, a
 * probe), until a spin finds its frame again.  So a slow call (an RSA signature), an
 * application that pauses between calls, or a busy machine where the
 * answering thread waits for the very CPU that spins (a wake-up puts it
 * on the waker's CPU when no other is idle) all stop the spinning, at the
 * cost of one budget now and then.  The budget of one spin is twice the
 * connection's usual wait (a moving average of recent ones), at most the
 * cap (PKCS11_DAEMON_SPIN, microseconds; 0 turns spinning off).
 *
 * A spinning thread must never take the CPU from the thread that would
 * answer it, nor from the work of other calls: a process spins on no more
 * threads at once than TRV_SPIN_MAX_SPINNERS, and only while its calls in
 * progress (TrvSpinBusy), its spinners and the spinning thread itself
 * leave a CPU free of the ones it may run on (sched_getaffinity), for the
 * side that answers; on one CPU not at all; the loop pauses the CPU
 * (x86 pause, ARM yield) between its tries.
 */
#ifndef TRV_SPIN_H
#define TRV_SPIN_H

#include <stdint.h>
#include <string>
#include <sys/uio.h>
#include <sys/types.h>

/* The cap when PKCS11_DAEMON_SPIN is not set, and the largest one taken. */
constexpr unsigned TRV_SPIN_DEFAULT_US = 50, TRV_SPIN_MAX_US = 10000;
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

/* One connection's record; zero-initialised it spins a little at first. */
struct TrvSpin {
    /* Moving average of the recent waits, each at most twice the cap, ns. */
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
