/*
 * The log's way to standard output.  Lines are handed to a writer thread of
 * the process, which alone waits for the output; the threads that log never
 * do.  Trace lines gather in a block of the thread that writes them and may
 * be dropped when the output cannot keep up (the writer then reports how
 * many); kept lines (plain lines and warnings) are never dropped.
 */
#ifndef TRV_RPC_LOG_OUTPUT_H
#define TRV_RPC_LOG_OUTPUT_H

#include <stddef.h>
#include <stdint.h>

namespace trv_log {

/* Adds the trace line `head` `text` "\n" to the calling thread's block. */
void add_trace(const char *head, size_t head_len, const char *text, size_t len);

/* Queues the line `head` `text` "\n" behind the calling thread's earlier
 * lines. */
void add_kept(const char *head, size_t head_len, const char *text, size_t len);

/* Whether lines begin with their time; set before threads log. */
void set_time(bool on);

/* Writes the time of a line that begins now ("2024-05-01T12:34:56.789Z "),
 * when lines carry it, into `out` (kTimeMax bytes) and returns its length;
 * 0 when they do not. */
const size_t kTimeMax = 32;
size_t line_time(char *out);

/* The calling thread never waits for room in the log: past the kept
 * lines' bound, its plain lines and warnings are dropped and counted (the
 * writer reports how many) instead. */
void set_never_wait();

/* Starts the process's writer thread now, if it is not running yet: else
 * the first line starts it, and that line's thread (a connection's first
 * call) pays for the thread's creation. */
void start();

/* Hands every thread's gathered lines to the writer without waiting. */
void hand_over();

/* Hands everything over and waits until it has been written, at most
 * `timeout_ms`; false when the output did not take it all in time. */
bool sync(int timeout_ms);

/* The trace lines dropped since the process began. */
uint64_t dropped_lines();

/* Bounds of the memory the log holds while the output is slow. */
const size_t kBlockSize = 16 * 1024;
/* Trace blocks waiting for the writer; beyond this, trace lines are
 * dropped. */
const size_t kTraceBacklog = 1024 * 1024;
/* Kept lines waiting for the writer; beyond this, a thread that logs one
 * more waits for room rather than let memory grow without end. */
const size_t kKeptBacklog = 4 * 1024 * 1024;

} // namespace trv_log

#endif
