#include "trv-rpc.h"

#include <stdio.h>
#include <string.h>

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
 * only fill the block: they cost no system call of their own, and the main
 * thread flushes the block at least every 200 ms, so they still reach a
 * pipe, a file or a journal within a fraction of a second.  Plain lines and
 * warnings are rare (one per connection or per failure) and go out at once,
 * with everything before them, so an operator sees them when they happen.
 */
#define TRV_RPC_LOG_BLOCK (64 * 1024)

void trv_rpc_log_init(void)
{
    setvbuf(stdout, nullptr, _IOFBF, TRV_RPC_LOG_BLOCK);
}

/* Lines are written whole under this lock, so lines of different threads
 * never meet inside a line; the flush takes it too. */
static std::mutex log_lock;

void trv_rpc_log_flush(void)
{
    std::lock_guard<std::mutex> hold(log_lock);
    fflush(stdout);
}

/* Set by a program that links the protocol code but whose standard output
 * belongs to someone else: the client module, inside an application. */
bool trv_rpc_log_quiet = false;

static void write_line(bool flush, const char *format, va_list args)
{
    if (trv_rpc_log_quiet)
        return;
    std::lock_guard<std::mutex> hold(log_lock);
    vfprintf(stdout, format, args);
    putc('\n', stdout);
    if (flush)
        fflush(stdout);
}

void trv_rpc_log(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    write_line(true, format, args);
    va_end(args);
}

/* A finished line, written as text: whatever '%' it holds goes out as it
 * stands. */
static void write_text(bool flush, const char *text, size_t len)
{
    std::lock_guard<std::mutex> hold(log_lock);
    fwrite(text, 1, len, stdout);
    putc('\n', stdout);
    if (flush)
        fflush(stdout);
}

/* Builds "<prefix>: <message>" in a line of at most 1023 characters (a
 * longer message is cut) without a heap allocation, and writes it. */
static void do_log(const char *prefix, bool flush, const char *format, va_list args)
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
    write_text(flush, line, len);
}

void trv_rpc_debug_text(const char *text, size_t len)
{
    if (trv_rpc_log_quiet)
        return;
    char line[1024];
    memcpy(line, "DEBUG: ", 7);
    len = len < sizeof(line) - 8 ? len : sizeof(line) - 8;
    memcpy(line + 7, text, len);
    write_text(false, line, 7 + len);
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
    /* Debug lines, two per request, only fill the output block. */
    do_log("DEBUG", false, format, args);
    va_end(args);
}
