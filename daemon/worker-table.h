/*
 * The main process's table of its children, and their channels.
 */
#ifndef TRV_DAEMON_WORKER_TABLE_H
#define TRV_DAEMON_WORKER_TABLE_H

#include "supervisor-state.h"

namespace supervision {

/* Starts `role` for the record `c`, counted among the starts; false after
 * a warning.  What takes memory comes first: a std::bad_alloc leaves
 * neither a descriptor nor a process behind. */
bool start_child(Supervisor &sv, ProcessRole role, Child *c);
/* Closes the child's channel (it then ends and exits) and drops what was
 * queued for it. */
void retire_child(Child *c);

/* Starts a worker into the table; null after a warning, memory that ran
 * out included. */
Worker *spawn_worker(Supervisor &sv);
/* Takes the worker out of the applications and the spares and retires it:
 * it then finalises its module and exits. */
void retire(Supervisor &sv, Worker *w);
/* Sends the queued connections while the channel takes them; the rest
 * wait for POLLOUT. */
void hand_over_queued(Worker *w);
void hand_over_queued(HandshakeProcess *h);
/* Queued connections whose first request is due have waited for their
 * worker (stopped, or still starting) too long. */
void expire_queued(Worker *w, int64_t now);
void expire_queued(HandshakeProcess *h, int64_t now);
/* Queues it, and hands over what the channel takes when the child is
 * ready.  Memory that runs out before it is queued closes the
 * connection. */
template <typename C> void send_or_queue(C *c, Handover &&h)
{
    c->queued.push_back(std::move(h));
    if (c->ready)
        hand_over_queued(c);
}
/* Reads what the worker's channel says. */
void read_channel(Supervisor &sv, Worker *w);
/* A reaped worker's record, before it goes. */
void child_exited(Supervisor &sv, Worker *w);
/* SIGUSR1's answer, about the workers that are still there. */
void log_status(Supervisor &sv);
/* Collects the children that have exited. */
void reap_workers(Supervisor &sv);
/* Every child is told to stop (its channel closes) and waited for. */
void stop_workers(Supervisor &sv);

} // namespace supervision

#endif
