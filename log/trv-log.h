/*
 * The log: plain lines, warnings and the trace of calls, written to
 * standard output by the process's log writer (writer.h).  Every process
 * of the daemon and the client module log through these functions.
 */
#ifndef TRV_LOG_H
#define TRV_LOG_H

#include <stddef.h>
#include <stdint.h>

void trv_rpc_log(const char *format, ...) __attribute__((format(printf, 1, 2)));
void trv_rpc_warn(const char *format, ...) __attribute__((format(printf, 1, 2)));
void trv_rpc_debug(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* trv_rpc_debug("%s", text) for a text that is already formatted: the two
 * lines every handler writes take this path, without printf's cost. */
void trv_rpc_debug_text(const char *text, size_t len);

/* How much the log says: warnings only, plain lines too, or the trace of
 * every call too (the default). */
enum { TRV_RPC_LOG_WARNING = 0, TRV_RPC_LOG_INFO = 1, TRV_RPC_LOG_DEBUG = 2 };
/* Sets the level and whether each line begins with its time (ISO 8601,
 * UTC); called once at start-up, before other threads log. */
void trv_rpc_log_configure(int level, bool with_time);
/* Changes the level while threads log (the daemon's SIGHUP). */
void trv_rpc_log_set_level(int level);

/* Sets standard output up for the daemon's lines (see lines.cpp) and
 * starts the process's log writer. */
void trv_rpc_log_init(void);
/* Hands the trace lines that every thread has gathered to the log's writer
 * thread, without waiting for them to be written. */
void trv_rpc_log_flush(void);
/* Writes out everything logged so far and waits for it, at most
 * `timeout_ms`; false when the output did not take it in time.  At exit
 * this is done by itself. */
bool trv_rpc_log_sync(int timeout_ms);
/* The calling thread never waits for the log: when standard output has
 * fallen behind by the log's bound, its plain lines and warnings are
 * dropped and counted rather than waited for.  For a thread that serves
 * everyone, such as the main process's event loop. */
void trv_rpc_log_never_wait(void);
/* The trace lines this process has dropped since it began because the
 * output did not keep up. */
uint64_t trv_rpc_log_dropped_lines(void);

/* When true, the three functions above write nothing.  The client module
 * sets it at load: an application's standard output is not its to write. */
extern bool trv_rpc_log_quiet;

/* How often the main thread wakes to flush the log, in milliseconds. */
#define TRV_RPC_LOG_FLUSH_MS 200

#endif
