/*
 * The table of the main process's children: starting a worker (or the
 * handshake process) into it, handing connections over its channel, what
 * its channel says, and its end.
 */
#include "worker-table.h"
#include "handshake-broker.h"
#include "memory-ledger.h"
#include "spawn.h"
#include "spare-pool.h"
#include "stop.h"
#include "rate-limit.h"
#include "socket.h"
#include <errno.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <new>

namespace supervision {

namespace {

/* With metrics kept, gives a new worker its page: the first message on its
 * channel, read before any connection. */
void share_metrics(Worker *w)
{
    if (!trv_rpc_metrics)
        return;
    int fd;
    w->metrics = trv_rpc_metrics_new_shared(&fd);
    if (!w->metrics) {
        trv_rpc_warn("couldn't share a metrics page with worker %d: %s", (int)w->pid, strerror(errno));
        return;
    }
    UniqueFd page(fd);
    ChannelMessage msg = {};
    msg.kind = CHANNEL_METRICS;
    if (!channel_send(w->control.get(), msg, page.get()))
        trv_rpc_warn("couldn't share a metrics page with worker %d: %s", (int)w->pid, strerror(errno));
}

/* What an ended worker counted stays in the totals. */
void keep_counts(Supervisor &sv, Worker *w)
{
    if (!w->metrics)
        return;
    trv_rpc_metrics_add(*w->metrics, true, &sv.ended_totals);
    trv_rpc_metrics_unmap(w->metrics);
    w->metrics = nullptr;
}

Worker *start_worker(Supervisor &sv)
{
    auto w = std::make_unique<Worker>();
    make_room(sv.workers, sv.workers.size() + 1);
    make_poll_room(sv, sv.pending.size(), sv.workers.size() + 1);
    if (!start_child(sv, ProcessRole::worker, w.get()))
        return nullptr;
    sv.workers.push_back(std::move(w));
    share_metrics(sv.workers.back().get());
    return sv.workers.back().get();
}

/* Sends what the channel takes; how many connections could not be sent
 * at all (closed, as the record of each ends). */
unsigned hand_over_child(Child *c)
{
    static TrvRateLimit limit;
    unsigned lost = 0;
    size_t sent = 0;
    for (; sent < c->queued.size(); ++sent) {
        Handover &h = c->queued[sent];
        if (!channel_send(c->control.get(), h.msg, h.fd.get())) {
            if (errno == EAGAIN || errno == ENOBUFS)
                break;
            std::string what = "couldn't hand a connection of " + c->label + " to its worker";
            trv_rpc_warn_limited(&limit, what.c_str(), strerror(errno));
            lost++;
        }
    }
    c->queued.erase(c->queued.begin(), c->queued.begin() + (long)sent);
    return lost;
}

/* Drops the queued connections that are late; how many. */
unsigned expire_child_queue(Child *c, int64_t now)
{
    auto late = [now](const Handover &h) { return now >= h.msg.first_request_deadline; };
    unsigned dropped = 0;
    for (const Handover &h : c->queued)
        if (late(h)) {
            peer_refused(PeerLimit::worker_busy, c->label,
                         "its worker took no connection within the first request's time-out");
            dropped++;
        }
    c->queued.erase(std::remove_if(c->queued.begin(), c->queued.end(), late), c->queued.end());
    return dropped;
}

void lose_connections(Worker *w, unsigned lost)
{
    w->connections -= std::min(w->connections, lost);
}

void worker_ready(Worker *w)
{
    w->ready = true;
    hand_over_queued(w);
}

void connection_ended(Supervisor &sv, Worker *w)
{
    if (w->connections > 0)
        w->connections--;
    if (w->connections == 0 && !w->key.empty()) {
        trv_rpc_log("Application %s ended: its last connection closed, worker %d finishes", w->label.c_str(),
                    (int)w->pid);
        retire(sv, w);
    }
}

/* The worker's channel closed without this process closing it first: the
 * worker has ended (its exit status comes with the reaping). */
void worker_gone(Supervisor &sv, Worker *w)
{
    bool was_spare = std::find(sv.spares.begin(), sv.spares.end(), w) != sv.spares.end();
    /* A spare that fails, before or after it said it was ready, is
     * replaced no sooner than the back-off: a module that crashes at once
     * would otherwise be restarted in a loop. */
    if (was_spare) {
        sv.spare_retry_at = trv_rpc_monotonic_ns() + spare_retry_ns;
        sv.spares_failing = true;
    }
    w->connections = 0;
    retire(sv, w);
    w->retiring = false;
}

const char *who(const Worker &w)
{
    return w.label.empty() ? "the spare worker" : "the worker of ";
}

/* Every child's end is logged; one that was not asked to end, or did not
 * end well, is a warning. */
void report_exit(Supervisor &sv, const Child &c, const char *who, const char *label, int status)
{
    if (WIFSIGNALED(status) || (WIFEXITED(status) && (WEXITSTATUS(status) != 0 || !c.retiring)))
        sv.worker_crashes++;
    if (WIFSIGNALED(status))
        trv_rpc_warn("%s%s (pid %d) ended by signal %d (%s)", who, label, (int)c.pid, WTERMSIG(status),
                     strsignal(WTERMSIG(status)));
    else if (WIFEXITED(status) && (WEXITSTATUS(status) != 0 || !c.retiring))
        trv_rpc_warn("%s%s (pid %d) exited with status %d", who, label, (int)c.pid, WEXITSTATUS(status));
    else if (WIFEXITED(status))
        trv_rpc_log("Worker %d exited with status %d (%s%s)", (int)c.pid, WEXITSTATUS(status), who, label);
}

/* Said without a new string: the child has been reaped, and its record
 * must go whether or not memory is left. */
void report_exit(Supervisor &sv, const Worker &w, int status)
{
    report_exit(sv, w, who(w), w.label.c_str(), status);
}

void report_exit(Supervisor &sv, const HandshakeProcess &h, int status)
{
    report_exit(sv, h, "the handshake process", "", status);
}

/* The record of the child `pid` in `table`, reported and taken out; false
 * when it is not there. */
template <typename C> bool reap_from(Supervisor &sv, std::vector<std::unique_ptr<C>> &table, pid_t pid, int status)
{
    auto it = std::find_if(table.begin(), table.end(), [pid](const auto &c) { return c->pid == pid; });
    if (it == table.end())
        return false;
    C *c = it->get();
    report_exit(sv, *c, status);
    trv_rpc_ledger_release(pid);
    daemon_token_lock_forget(sv.token_holders, pid);
    child_exited(sv, c);
    table.erase(it);
    return true;
}

} // namespace

bool start_child(Supervisor &sv, ProcessRole role, Child *c)
{
    pid_t pid;
    int channel;
    if (!daemon_start_process(sv.self, role, *sv.settings, {sv.memory_ledger.get(), sv.token_lock.get()}, &pid,
                              &channel))
        return false;
    c->pid = pid;
    c->control.reset(channel);
    c->started = trv_rpc_monotonic_ns();
    sv.worker_starts++;
    return true;
}

void retire_child(Child *c)
{
    c->queued.clear();
    c->control.reset();
    c->retiring = true;
    if (!c->exited)
        c->exited.reset((int)syscall(SYS_pidfd_open, c->pid, 0));
}

Worker *spawn_worker(Supervisor &sv)
{
    try {
        return start_worker(sv);
    } catch (const std::bad_alloc &) {
        trv_rpc_warn("couldn't start a worker: out of memory");
        return nullptr;
    }
}

void retire(Supervisor &sv, Worker *w)
{
    if (!w->key.empty()) {
        auto it = sv.applications.find(w->key);
        if (it != sv.applications.end() && it->second == w) {
            sv.applications.erase(it);
            sv.applications_of.remove(w->peer_key);
        }
    }
    sv.spares.erase(std::remove(sv.spares.begin(), sv.spares.end(), w), sv.spares.end());
    retire_child(w);
}

void hand_over_queued(Worker *w)
{
    lose_connections(w, hand_over_child(w));
}

void hand_over_queued(HandshakeProcess *h)
{
    hand_over_child(h);
}

void expire_queued(Worker *w, int64_t now)
{
    lose_connections(w, expire_child_queue(w, now));
}

void expire_queued(HandshakeProcess *h, int64_t now)
{
    expire_child_queue(h, now);
}

void read_channel(Supervisor &sv, Worker *w)
{
    for (;;) {
        ChannelMessage msg;
        int fd;
        int got = channel_receive(w->control.get(), &msg, &fd);
        /* A worker hands nothing back. */
        UniqueFd stray(fd);
        if (got < 0 && errno == EAGAIN)
            return;
        if (got <= 0) {
            worker_gone(sv, w);
            return;
        }
        if (msg.kind == CHANNEL_READY) {
            worker_ready(w);
        } else if (msg.kind == CHANNEL_INITIALIZED) {
            w->served_slots = msg.served_slots;
            w->initialized = true;
            sv.spares_failing = false;
        } else if (msg.kind == CHANNEL_CLOSED) {
            connection_ended(sv, w);
        }
        if (!w->control)
            return;
    }
}

void child_exited(Supervisor &sv, Worker *w)
{
    if (w->control)
        worker_gone(sv, w);
    w->exited.reset();
    keep_counts(sv, w);
}

/* SIGUSR1's answer, about the workers that are still there (the handshake
 * process among them). */
void log_status(Supervisor &sv)
{
    reap_workers(sv);
    unsigned connections = 0, ending = 0;
    for (const auto &w : sv.workers) {
        connections += w->connections;
        ending += w->retiring;
    }
    for (const auto &h : sv.handshake_processes)
        ending += h->retiring;
    trv_rpc_log("Status: %zu applications, %zu workers (%zu spare, %u ending), %u connections, %zu waiting for "
                "their application id",
                sv.applications.size(), sv.workers.size() + sv.handshake_processes.size(), sv.spares.size(), ending,
                connections, sv.pending.size());
}

void reap_workers(Supervisor &sv)
{
    for (;;) {
        int status;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0)
            return;
        if (!reap_from(sv, sv.workers, pid, status))
            reap_from(sv, sv.handshake_processes, pid, status);
    }
}

/* Every child is told to stop (its channel closes) and waited for: each
 * worker takes its connections down and finalises its module. */
void stop_workers(Supervisor &sv)
{
    sv.pending.clear();
    sv.pending_of.clear();
    sv.held.clear();
    sv.held_of.clear();
    std::vector<pid_t> pids;
    for (auto &w : sv.workers) {
        if (w->control)
            retire(sv, w.get());
        pids.push_back(w->pid);
    }
    for (auto &h : sv.handshake_processes) {
        if (h->control)
            retire_child(h.get());
        pids.push_back(h->pid);
    }
    sv.handshaker = nullptr;
    stop_children(pids, kWorkerStopBoundNs, [&sv](pid_t pid, int status) {
        for (const auto &w : sv.workers)
            if (w->pid == pid)
                report_exit(sv, *w, status);
        for (const auto &h : sv.handshake_processes)
            if (h->pid == pid)
                report_exit(sv, *h, status);
    });
    sv.workers.clear();
    sv.handshake_processes.clear();
    sv.applications.clear();
    sv.spares.clear();
}

} // namespace supervision
