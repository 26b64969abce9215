/*
 * The main process's table of its children, and their channels.
 */
#ifndef TRV_DAEMON_WORKER_TABLE_H
#define TRV_DAEMON_WORKER_TABLE_H

#include "supervisor-state.h"

namespace supervision {

/* Starts a worker (or the handshake process) into the table; null after a
 * warning, memory that ran out included. */
Worker *spawn_worker(Supervisor &sv, bool handshakes = false);
/* Closes the channel; the worker then finalises its module and exits. */
void retire(Supervisor &sv, Worker *w);
/* Sends the queued connections while the channel takes them; the rest
 * wait for POLLOUT. */
void hand_over_queued(Worker *w);
/* Queued connections whose first request is due have waited for their
 * worker (stopped, or still starting) too long. */
void expire_queued(Worker *w, int64_t now);
/* Queues it, and hands over what the channel takes when the worker is
 * ready. */
void send_or_queue(Worker *w, const Handover &h);
/* Reads what the worker's channel says. */
void read_channel(Supervisor &sv, Worker *w);
/* SIGUSR1's answer, about the workers that are still there. */
void log_status(Supervisor &sv);
/* Collects the workers that have exited. */
void reap_workers(Supervisor &sv);
/* Every worker is told to stop (its channel closes) and waited for. */
void stop_workers(Supervisor &sv);

} // namespace supervision

#endif
