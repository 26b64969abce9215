#include "trv-rpc.h"

#include <errno.h>
#include <new>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int trv_rpc_has_ulong_parameter(CK_ATTRIBUTE_TYPE type)
{
    switch (type) {
    case CKA_CLASS:
    case CKA_CERTIFICATE_TYPE:
    case CKA_KEY_TYPE:
    case CKA_HW_FEATURE_TYPE:
        return 1;
    default:
        return 0;
    }
}

int trv_rpc_has_bad_sized_ulong_parameter(const CK_ATTRIBUTE *attr)
{
    if (!attr->pValue)
        return 0;
    if (attr->ulValueLen != 8)
        return 0;
    if (sizeof(CK_ULONG) == 8)
        return 0;
    return trv_rpc_has_ulong_parameter(attr->type);
}

/*
 * Standard output is written in large blocks.  Debug lines (two per request)
 * go into a block of the thread that writes them: they take no lock that
 * another connection thread takes and cost no system call of their own.  A
 * block is written out when it fills, when its thread ends, and by the main
 * thread at least every 200 ms, so the lines still reach a pipe, a file or a
 * journal within a fraction of a second, each thread's in the order it wrote
 * them.  Plain lines and warnings are rare (one per connection or per
 * failure) and go out at once, after the lines their own thread wrote before
 * them, so an operator sees them when they happen.
 */
#define TRV_RPC_LOG_BLOCK (16 * 1024)

namespace {

/* One thread's pending debug lines.  Its own thread appends under `lock`;
 * the flushing thread takes the lock only to write the block out, so the
 * lock is contended at a flush and never between connection threads. */
struct LogBlock {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    size_t length = 0;
    LogBlock *prev = nullptr;
    LogBlock *next = nullptr;
    char data[TRV_RPC_LOG_BLOCK];
};

/* Plain storage with static initialisers: lines may be written while
 * statics are being destroyed at exit.  Lock order: the registry, then a
 * block, then the output. */
pthread_mutex_t registry_lock = PTHREAD_MUTEX_INITIALIZER;
LogBlock *registry = nullptr;
/* Serialises writes to standard output, so pieces of two writers never
 * interleave. */
pthread_mutex_t output_lock = PTHREAD_MUTEX_INITIALIZER;

struct Hold {
    explicit Hold(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~Hold() { pthread_mutex_unlock(m_); }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

private:
    pthread_mutex_t *m_;
};

/* Writes all of `data` to standard output.  Called with the output lock. */
void write_out(const char *data, size_t len)
{
    while (len > 0) {
        ssize_t n = write(STDOUT_FILENO, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; /* nowhere to report it: the log is the report */
        data += n;
        len -= (size_t)n;
    }
}

/* Writes the block's lines out.  Called with the block's lock. */
void drain(LogBlock *block)
{
    if (block->length == 0)
        return;
    Hold out(&output_lock);
    write_out(block->data, block->length);
    block->length = 0;
}

/* The calling thread's block, made on its first debug line.  The holder's
 * destructor writes out what is left when the thread ends. */
class BlockHolder {
public:
    ~BlockHolder()
    {
        if (!block_)
            return;
        Hold registered(&registry_lock);
        {
            Hold own(&block_->lock);
            drain(block_);
        }
        if (block_->prev)
            block_->prev->next = block_->next;
        else
            registry = block_->next;
        if (block_->next)
            block_->next->prev = block_->prev;
        delete block_;
    }

    /* Null only when no memory is left for a block. */
    LogBlock *get()
    {
        if (!block_) {
            block_ = new (std::nothrow) LogBlock;
            if (block_) {
                Hold registered(&registry_lock);
                block_->next = registry;
                if (registry)
                    registry->prev = block_;
                registry = block_;
            }
        }
        return block_;
    }

    LogBlock *existing() { return block_; }

private:
    LogBlock *block_ = nullptr;
};

thread_local BlockHolder this_thread_block;

/* Appends one line, `head`, `text` and a newline, to the thread's block. */
void append_line(const char *head, size_t head_len, const char *text, size_t len)
{
    LogBlock *block = this_thread_block.get();
    if (!block) {
        Hold out(&output_lock);
        write_out(head, head_len);
        write_out(text, len);
        write_out("\n", 1);
        return;
    }
    Hold own(&block->lock);
    if (block->length + head_len + len + 1 > sizeof(block->data))
        drain(block);
    char *at = block->data + block->length;
    memcpy(at, head, head_len);
    memcpy(at + head_len, text, len);
    at[head_len + len] = '\n';
    block->length += head_len + len + 1;
}

/* Writes out the calling thread's pending lines, so that a line written at
 * once follows them. */
void drain_own_block()
{
    LogBlock *block = this_thread_block.existing();
    if (!block)
        return;
    Hold own(&block->lock);
    drain(block);
}

} // namespace

void trv_rpc_log_init(void)
{
    /* Plain lines are formatted through stdio and flushed at once; a full
     * buffer makes each one a single write. */
    setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
}

void trv_rpc_log_flush(void)
{
    Hold registered(&registry_lock);
    for (LogBlock *block = registry; block; block = block->next) {
        Hold own(&block->lock);
        drain(block);
    }
}

/* Set by a program that links the protocol code but whose standard output
 * belongs to someone else: the client module, inside an application. */
bool trv_rpc_log_quiet = false;

void trv_rpc_log(const char *format, ...)
{
    if (trv_rpc_log_quiet)
        return;
    drain_own_block();
    va_list args;
    va_start(args, format);
    {
        Hold out(&output_lock);
        vfprintf(stdout, format, args);
        putc('\n', stdout);
        fflush(stdout);
    }
    va_end(args);
}

/* A finished line: written at once, or gathered in the thread's block. */
static void write_text(bool at_once, const char *text, size_t len)
{
    if (!at_once) {
        append_line("", 0, text, len);
        return;
    }
    drain_own_block();
    Hold out(&output_lock);
    write_out(text, len);
    write_out("\n", 1);
}

/* Builds "<prefix>: <message>" in a line of at most 1023 characters (a
 * longer message is cut) without a heap allocation, and writes it. */
static void do_log(const char *prefix, bool at_once, const char *format, va_list args)
{
    if (trv_rpc_log_quiet)
        return;
    char line[1024];
    size_t len = 0;
    if (prefix) {
        size_t n = strnlen(prefix, sizeof(line) - 3);
        memcpy(line, prefix, n);
        line[n] = ':';
        line[n + 1] = ' ';
        len = n + 2;
    }
    int n = vsnprintf(line + len, sizeof(line) - len, format, args);
    if (n > 0)
        len = len + (size_t)n < sizeof(line) ? len + (size_t)n : sizeof(line) - 1;
    write_text(at_once, line, len);
}

void trv_rpc_debug_text(const char *text, size_t len)
{
    if (trv_rpc_log_quiet)
        return;
    /* The same 1023 characters as a formatted line: prefix and text. */
    append_line("DEBUG: ", 7, text, len < 1023 - 7 ? len : 1023 - 7);
}

void trv_rpc_warn(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    do_log("WARNING", true, format, args);
    va_end(args);
}

void trv_rpc_debug(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    /* Debug lines, two per request, only fill the thread's block. */
    do_log("DEBUG", false, format, args);
    va_end(args);
}
