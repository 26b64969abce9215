#include "trv-log.h"
#include "writer.h"

#include <atomic>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/*
 * The log.  Each line is built here, with its time when lines carry it,
 * and handed to the log writer (writer.cpp), which writes it from a thread of its
 * own: a thread that logs never waits for standard output.  Trace lines
 * (two per request) gather in a block of their thread and reach the output
 * within 200 ms, each thread's in the order it wrote them; when the output
 * cannot keep up they are dropped and counted.  Plain lines and warnings
 * are never dropped, and follow the lines their own thread wrote before
 * them.
 */

namespace {

std::atomic<int> log_level{TRV_RPC_LOG_DEBUG};

bool shown(int level)
{
    return !trv_rpc_log_quiet && log_level.load(std::memory_order_relaxed) >= level;
}

/* A finished line: kept, or a trace line. */
void write_text(bool kept, const char *text, size_t len)
{
    char head[trv_log::kTimeMax];
    size_t head_len = trv_log::line_time(head);
    if (kept)
        trv_log::add_kept(head, head_len, text, len);
    else
        trv_log::add_trace(head, head_len, text, len);
}

/* Builds "<prefix>: <message>" in a line of at most 1023 characters (a
 * longer message is cut) without a heap allocation, and writes it. */
void do_log(const char *prefix, bool kept, const char *format, va_list args)
{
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
    write_text(kept, line, len);
}

} // namespace

void trv_rpc_log_configure(int level, bool with_time)
{
    log_level.store(level, std::memory_order_relaxed);
    trv_log::set_time(with_time);
}

void trv_rpc_log_set_level(int level)
{
    log_level.store(level, std::memory_order_relaxed);
}

void trv_rpc_log_init(void)
{
    /* Nothing the daemon logs goes through stdio any more; a line written
     * with printf elsewhere still goes out whole. */
    setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    trv_log::start();
}

void trv_rpc_log_flush(void)
{
    if (!trv_rpc_log_quiet)
        trv_log::hand_over();
}

bool trv_rpc_log_sync(int timeout_ms)
{
    return trv_rpc_log_quiet || trv_log::sync(timeout_ms);
}

void trv_rpc_log_never_wait(void)
{
    trv_log::set_never_wait();
}

uint64_t trv_rpc_log_dropped_lines(void)
{
    return trv_log::dropped_lines();
}

/* Set by a program that links the protocol code but whose standard output
 * belongs to someone else: the client module, inside an application. */
bool trv_rpc_log_quiet = false;

void trv_rpc_log(const char *format, ...)
{
    if (!shown(TRV_RPC_LOG_INFO))
        return;
    /* Plain lines have no length limit. */
    char small[1024];
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    int n = vsnprintf(small, sizeof(small), format, args);
    va_end(args);
    if (n >= 0 && (size_t)n < sizeof(small)) {
        write_text(true, small, (size_t)n);
    } else if (n >= 0) {
        char *big = static_cast<char *>(malloc((size_t)n + 1));
        if (big) {
            vsnprintf(big, (size_t)n + 1, format, again);
            write_text(true, big, (size_t)n);
            free(big);
        } else {
            write_text(true, small, sizeof(small) - 1);
        }
    }
    va_end(again);
}

void trv_rpc_debug_text(const char *text, size_t len)
{
    if (!shown(TRV_RPC_LOG_DEBUG))
        return;
    char head[trv_log::kTimeMax + 8];
    size_t head_len = trv_log::line_time(head);
    memcpy(head + head_len, "DEBUG: ", 7);
    /* The same 1023 characters as a formatted line: prefix and text. */
    trv_log::add_trace(head, head_len + 7, text, len < 1023 - 7 ? len : 1023 - 7);
}

void trv_rpc_warn(const char *format, ...)
{
    if (!shown(TRV_RPC_LOG_WARNING))
        return;
    va_list args;
    va_start(args, format);
    do_log("WARNING", true, format, args);
    va_end(args);
}

void trv_rpc_debug(const char *format, ...)
{
    if (!shown(TRV_RPC_LOG_DEBUG))
        return;
    va_list args;
    va_start(args, format);
    do_log("DEBUG", false, format, args);
    va_end(args);
}
