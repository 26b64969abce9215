#include "writer.h"

#include <atomic>
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/*
 * How lines travel.  A trace line (two per request) is appended to the
 * block of the thread that writes it, under a lock that only the writer
 * thread ever contends for.  A full block is queued for the writer; so are
 * a thread's partial block every 200 ms (taken by the writer) and each kept
 * line, which is queued behind its own thread's earlier trace lines.  The
 * writer writes the queue out in order.  When the output is slow, the queue
 * fills: a trace block that would take it past its bound is emptied instead,
 * its lines counted, and once the writer has caught up it writes a warning
 * with the count.  Kept lines are never dropped; past their own, much
 * larger bound the thread that logs waits for room.
 *
 * Lock order: the registry, then a thread's slot, then the queue.  All of
 * it is plain storage with static initialisers, because lines may be
 * written while statics are destroyed at exit.
 */

namespace trv_log {
namespace {

/* A piece of output: a pooled trace block, or one kept line of its own
 * size.  The bytes follow the header. */
struct Chunk {
    Chunk *next;
    size_t length;
    size_t capacity;
    size_t lines; /* trace lines it holds */
    bool trace;
    char *data() { return reinterpret_cast<char *>(this + 1); }
};

Chunk *chunk_new(size_t capacity, bool trace)
{
    Chunk *c = static_cast<Chunk *>(malloc(sizeof(Chunk) + capacity));
    if (c)
        *c = Chunk{nullptr, 0, capacity, 0, trace};
    return c;
}

/* A thread's entry in the registry: its current trace block. */
struct Slot {
    pthread_mutex_t lock;
    Chunk *block;
    Slot *prev;
    Slot *next;
};

pthread_mutex_t registry_lock = PTHREAD_MUTEX_INITIALIZER;
Slot *registry = nullptr;

pthread_mutex_t queue_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t work_ready; /* the writer waits here */
pthread_cond_t work_done;  /* sync and kept-line room wait here */
Chunk *queue_head = nullptr;
Chunk *queue_tail = nullptr;
size_t trace_queued = 0; /* bytes of trace blocks queued and not yet written */
size_t kept_queued = 0;
uint64_t queued_count = 0;  /* chunks ever queued */
uint64_t written_count = 0; /* chunks ever written or given up */
Chunk *free_blocks = nullptr;
size_t free_count = 0;
const size_t kFreeKept = 8;
const int kCollectMs = 200;

/* Without a writer (it could not be started, or the process is exiting)
 * each thread writes its own lines, under this lock. */
pthread_mutex_t direct_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> direct{false};

std::atomic<uint64_t> dropped{0};
/* Kept lines of threads that never wait, dropped for want of room. */
std::atomic<uint64_t> kept_dropped{0};
thread_local bool never_wait = false;
/* Every trace line dropped since the process began (`dropped` is emptied
 * by each report). */
std::atomic<uint64_t> dropped_ever{0};

void count_dropped(uint64_t lines)
{
    dropped.fetch_add(lines, std::memory_order_relaxed);
    dropped_ever.fetch_add(lines, std::memory_order_relaxed);
}
pthread_once_t writer_once = PTHREAD_ONCE_INIT;

/* Whether standard output is a pipe or a socket (the journal's is one),
 * which the daemon's processes share and where only writes of at most
 * PIPE_BUF bytes come out whole. */
bool output_is_stream()
{
    struct stat st;
    return fstat(STDOUT_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

/* Writes `len` bytes to standard output; on a pipe or socket in pieces
 * that end at a line's end and stay within PIPE_BUF where lines allow, so
 * that no line is split by another process's.  False once the output
 * fails; what is left is then given up. */
bool write_out(const char *data, size_t len)
{
    bool split = len > PIPE_BUF && output_is_stream();
    while (len > 0) {
        size_t piece = len;
        if (split && piece > PIPE_BUF) {
            const void *nl = memrchr(data, '\n', PIPE_BUF);
            if (!nl)
                nl = memchr(data + PIPE_BUF, '\n', len - PIPE_BUF);
            piece = nl ? (size_t)(static_cast<const char *>(nl) - data) + 1 : len;
        }
        while (piece > 0) {
            ssize_t n = write(STDOUT_FILENO, data, piece);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                /* A non-blocking output that is full for now: the writer
                 * waits for room, which is its job, instead of giving the
                 * log up. */
                struct pollfd p = {STDOUT_FILENO, POLLOUT, 0};
                poll(&p, 1, -1);
                continue;
            }
            if (n <= 0)
                return false; /* nowhere to report it: the log is the report */
            data += n;
            len -= (size_t)n;
            piece -= (size_t)n;
        }
    }
    return true;
}

void write_direct(Chunk *c)
{
    pthread_mutex_lock(&direct_lock);
    write_out(c->data(), c->length);
    pthread_mutex_unlock(&direct_lock);
}

/* Returns a written chunk to the pool or to the system.  Queue lock held. */
void recycle(Chunk *c)
{
    if (c->trace && free_count < kFreeKept) {
        c->length = 0;
        c->lines = 0;
        c->next = free_blocks;
        free_blocks = c;
        ++free_count;
        return;
    }
    free(c);
}

Chunk *take_block()
{
    pthread_mutex_lock(&queue_lock);
    Chunk *c = free_blocks;
    if (c) {
        free_blocks = c->next;
        --free_count;
        c->next = nullptr;
    }
    pthread_mutex_unlock(&queue_lock);
    return c ? c : chunk_new(kBlockSize, true);
}

/* Queue lock held. */
void enqueue(Chunk *c)
{
    c->next = nullptr;
    if (queue_tail)
        queue_tail->next = c;
    else
        queue_head = c;
    queue_tail = c;
    (c->trace ? trace_queued : kept_queued) += c->capacity;
    ++queued_count;
    /* A full trace block waits for the writer's next round (every
     * kCollectMs) unless the backlog has grown to a quarter of its bound:
     * waking the writer for each block cost the request that filled it a
     * futex call.  A kept line, or a queue that fills, wakes it. */
    if (!c->trace || trace_queued >= kTraceBacklog / 4)
        pthread_cond_signal(&work_ready);
}

/* Hands the slot's block to the writer, or, when the trace backlog is at
 * its bound, drops its lines and leaves the emptied block in the slot.
 * Slot lock held. */
void hand_off_block(Slot *slot)
{
    Chunk *block = slot->block;
    if (!block || block->length == 0)
        return;
    if (direct.load(std::memory_order_relaxed)) {
        write_direct(block);
        block->length = 0;
        block->lines = 0;
        return;
    }
    pthread_mutex_lock(&queue_lock);
    if (trace_queued + block->capacity > kTraceBacklog) {
        count_dropped(block->lines);
        block->length = 0;
        block->lines = 0;
    } else {
        enqueue(block);
        slot->block = nullptr;
    }
    pthread_mutex_unlock(&queue_lock);
}

/* Hands every thread's partial block over. */
void collect_all()
{
    pthread_mutex_lock(&registry_lock);
    for (Slot *slot = registry; slot; slot = slot->next) {
        pthread_mutex_lock(&slot->lock);
        hand_off_block(slot);
        pthread_mutex_unlock(&slot->lock);
    }
    pthread_mutex_unlock(&registry_lock);
}

/* "WARNING: N KIND lines dropped: ..." for what `count` has gathered,
 * which it gives back as 0. */
void report_dropped_of(std::atomic<uint64_t> &count, const char *kind)
{
    uint64_t n = count.exchange(0, std::memory_order_relaxed);
    if (n == 0)
        return;
    char line[160];
    size_t len = line_time(line);
    int k = snprintf(line + len, sizeof(line) - len,
                     "WARNING: %llu %s lines dropped: standard output did not keep up\n", (unsigned long long)n,
                     kind);
    if (k > 0)
        write_out(line, len + (size_t)k);
}

/* The counts of dropped lines, once the writer has caught up. */
void report_dropped()
{
    report_dropped_of(kept_dropped, "log");
    report_dropped_of(dropped, "trace");
}

struct timespec deadline_after(int ms)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

bool passed(const struct timespec &t)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > t.tv_sec || (now.tv_sec == t.tv_sec && now.tv_nsec >= t.tv_nsec);
}

void *run_writer(void *)
{
    struct timespec next_collect = deadline_after(kCollectMs);
    pthread_mutex_lock(&queue_lock);
    for (;;) {
        if (passed(next_collect)) {
            pthread_mutex_unlock(&queue_lock);
            collect_all();
            pthread_mutex_lock(&queue_lock);
            next_collect = deadline_after(kCollectMs);
        }
        if (!queue_head) {
            if (dropped.load(std::memory_order_relaxed) || kept_dropped.load(std::memory_order_relaxed)) {
                pthread_mutex_unlock(&queue_lock);
                report_dropped();
                pthread_mutex_lock(&queue_lock);
                continue;
            }
            pthread_cond_timedwait(&work_ready, &queue_lock, &next_collect);
            continue;
        }
        Chunk *batch = queue_head;
        queue_head = queue_tail = nullptr;
        pthread_mutex_unlock(&queue_lock);

        static bool output_gone = false;
        for (Chunk *c = batch; c; c = c->next)
            if (!output_gone && !write_out(c->data(), c->length))
                output_gone = true;

        pthread_mutex_lock(&queue_lock);
        while (batch) {
            Chunk *c = batch;
            batch = batch->next;
            (c->trace ? trace_queued : kept_queued) -= c->capacity;
            ++written_count;
            recycle(c);
        }
        pthread_cond_broadcast(&work_done);
    }
    return nullptr;
}

void final_sync()
{
    sync(2000);
    /* Whatever is logged from here on is written by its own thread. */
    direct.store(true);
}

void start_writer()
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&work_ready, &attr);
    pthread_cond_init(&work_done, &attr);
    pthread_condattr_destroy(&attr);

    /* The writer takes no signal meant for the process (SIGTERM must reach
     * the thread that waits for it), and a write to a closed pipe fails
     * with EPIPE instead of ending the process. */
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    pthread_t thread;
    bool started = pthread_create(&thread, nullptr, run_writer, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!started) {
        direct.store(true);
        return;
    }
    pthread_detach(thread);
    atexit(final_sync);
}

void ensure_writer()
{
    pthread_once(&writer_once, start_writer);
}

/* The calling thread's slot, made on its first trace line; its destructor
 * hands the rest over when the thread ends. */
class SlotHolder {
public:
    ~SlotHolder()
    {
        if (!slot_)
            return;
        pthread_mutex_lock(&registry_lock);
        pthread_mutex_lock(&slot_->lock);
        hand_off_block(slot_);
        free(slot_->block);
        pthread_mutex_unlock(&slot_->lock);
        if (slot_->prev)
            slot_->prev->next = slot_->next;
        else
            registry = slot_->next;
        if (slot_->next)
            slot_->next->prev = slot_->prev;
        pthread_mutex_unlock(&registry_lock);
        pthread_mutex_destroy(&slot_->lock);
        free(slot_);
    }

    /* Null only when no memory is left for a slot. */
    Slot *get()
    {
        if (!slot_) {
            slot_ = static_cast<Slot *>(malloc(sizeof(Slot)));
            if (!slot_)
                return nullptr;
            pthread_mutex_init(&slot_->lock, nullptr);
            slot_->block = nullptr;
            slot_->prev = nullptr;
            pthread_mutex_lock(&registry_lock);
            slot_->next = registry;
            if (registry)
                registry->prev = slot_;
            registry = slot_;
            pthread_mutex_unlock(&registry_lock);
        }
        return slot_;
    }

    Slot *existing() { return slot_; }

private:
    Slot *slot_ = nullptr;
};

thread_local SlotHolder this_thread_slot;

void fill(Chunk *c, const char *head, size_t head_len, const char *text, size_t len)
{
    char *at = c->data() + c->length;
    memcpy(at, head, head_len);
    memcpy(at + head_len, text, len);
    at[head_len + len] = '\n';
    c->length += head_len + len + 1;
}

/* The thread's partial time text: the seconds change rarely. */
thread_local time_t shown_second = -1;
thread_local char second_text[24];

std::atomic<bool> with_time{false};

} // namespace

void set_time(bool on)
{
    with_time.store(on, std::memory_order_relaxed);
}

size_t line_time(char *out)
{
    if (!with_time.load(std::memory_order_relaxed))
        return 0;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != shown_second) {
        struct tm t;
        gmtime_r(&now.tv_sec, &t);
        strftime(second_text, sizeof(second_text), "%Y-%m-%dT%H:%M:%S", &t);
        shown_second = now.tv_sec;
    }
    /* 2024-05-01T12:34:56.789Z and a blank */
    size_t n = strlen(second_text);
    memcpy(out, second_text, n);
    unsigned ms = (unsigned)(now.tv_nsec / 1000000);
    out[n] = '.';
    out[n + 1] = (char)('0' + ms / 100);
    out[n + 2] = (char)('0' + ms / 10 % 10);
    out[n + 3] = (char)('0' + ms % 10);
    out[n + 4] = 'Z';
    out[n + 5] = ' ';
    return n + 6;
}

void add_trace(const char *head, size_t head_len, const char *text, size_t len)
{
    ensure_writer();
    Slot *slot = this_thread_slot.get();
    if (!slot) {
        count_dropped(1);
        return;
    }
    size_t need = head_len + len + 1;
    pthread_mutex_lock(&slot->lock);
    if (slot->block && slot->block->length + need > slot->block->capacity)
        hand_off_block(slot);
    if (!slot->block)
        slot->block = take_block();
    if (slot->block && slot->block->length + need <= slot->block->capacity) {
        fill(slot->block, head, head_len, text, len);
        ++slot->block->lines;
    } else {
        count_dropped(1);
    }
    pthread_mutex_unlock(&slot->lock);
}

void add_kept(const char *head, size_t head_len, const char *text, size_t len)
{
    ensure_writer();
    Chunk *c = chunk_new(head_len + len + 1, false);
    if (!c) {
        /* No memory for the line: written by this thread rather than lost. */
        pthread_mutex_lock(&direct_lock);
        write_out(head, head_len) && write_out(text, len) && write_out("\n", 1);
        pthread_mutex_unlock(&direct_lock);
        return;
    }
    fill(c, head, head_len, text, len);

    pthread_mutex_lock(&queue_lock);
    bool full = !direct.load(std::memory_order_relaxed) && kept_queued > 0 && kept_queued + c->capacity > kKeptBacklog;
    if (full && never_wait) {
        /* A thread that serves everyone (the main process's event loop)
         * drops the line and has it counted rather than wait. */
        pthread_mutex_unlock(&queue_lock);
        free(c);
        kept_dropped.fetch_add(1, std::memory_order_relaxed);
        dropped_ever.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    while (!direct.load(std::memory_order_relaxed) && kept_queued > 0 && kept_queued + c->capacity > kKeptBacklog)
        pthread_cond_wait(&work_done, &queue_lock);
    pthread_mutex_unlock(&queue_lock);

    Slot *slot = this_thread_slot.existing();
    if (slot)
        pthread_mutex_lock(&slot->lock);
    if (slot)
        hand_off_block(slot);
    if (direct.load(std::memory_order_relaxed)) {
        write_direct(c);
        free(c);
    } else {
        pthread_mutex_lock(&queue_lock);
        enqueue(c);
        pthread_mutex_unlock(&queue_lock);
    }
    if (slot)
        pthread_mutex_unlock(&slot->lock);
}

/* Wakes the writer for what is queued, trace blocks included. */
void wake_writer()
{
    pthread_mutex_lock(&queue_lock);
    if (queue_head)
        pthread_cond_signal(&work_ready);
    pthread_mutex_unlock(&queue_lock);
}

void start()
{
    ensure_writer();
}

void set_never_wait()
{
    never_wait = true;
}

void hand_over()
{
    collect_all();
    wake_writer();
}

bool sync(int timeout_ms)
{
    ensure_writer();
    collect_all();
    wake_writer();
    struct timespec deadline = deadline_after(timeout_ms);
    pthread_mutex_lock(&queue_lock);
    uint64_t target = queued_count;
    bool done = true;
    while (written_count < target && !direct.load(std::memory_order_relaxed))
        if (pthread_cond_timedwait(&work_done, &queue_lock, &deadline) == ETIMEDOUT) {
            done = written_count >= target;
            break;
        }
    pthread_mutex_unlock(&queue_lock);
    return done;
}

uint64_t dropped_lines()
{
    return dropped_ever.load(std::memory_order_relaxed);
}

} // namespace trv_log
