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
#include <openssl/crypto.h>
#include <errno.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <new>

namespace supervision {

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
    ChannelMessage msg = {};
    msg.kind = CHANNEL_METRICS;
    if (!channel_send(w->control, msg, fd))
        trv_rpc_warn("couldn't share a metrics page with worker %d: %s", (int)w->pid, strerror(errno));
    close(fd);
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

Worker *start_worker(Supervisor &sv, bool handshakes)
{
    auto w = std::make_unique<Worker>();
    make_room(sv.workers, sv.workers.size() + 1);
    make_poll_room(sv, sv.pending.size(), sv.workers.size() + 1);
    pid_t pid;
    int channel;
    if (!daemon_start_process(sv.self, handshakes ? ProcessRole::handshake : ProcessRole::worker, *sv.settings,
                              {sv.memory_ledger, sv.token_lock}, &pid, &channel))
        return nullptr;
    w->pid = pid;
    w->control = channel;
    w->handshakes = handshakes;
    w->started = trv_rpc_monotonic_ns();
    sv.worker_starts++;
    sv.workers.push_back(std::move(w));
    if (!handshakes)
        share_metrics(sv.workers.back().get());
    return sv.workers.back().get();
}

Worker *spawn_worker(Supervisor &sv, bool handshakes)
{
    try {
        return start_worker(sv, handshakes);
    } catch (const std::bad_alloc &) {
        trv_rpc_warn("couldn't start a worker: out of memory");
        return nullptr;
    }
}


/* Closes the channel; the worker then finalises its module and exits. */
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
    for (Handover &h : w->queued) {
        close(h.fd);
        OPENSSL_cleanse(&h.msg.tls, sizeof(h.msg.tls));
    }
    w->queued.clear();
    close_fd(&w->control);
    w->retiring = true;
    if (w->exited == -1)
        w->exited = (int)syscall(SYS_pidfd_open, w->pid, 0);
}

/* Sends the queued connections while the channel takes them; the rest
 * wait for POLLOUT. */
void hand_over_queued(Worker *w)
{
    static TrvRateLimit limit;
    size_t sent = 0;
    for (; sent < w->queued.size(); ++sent) {
        Handover &h = w->queued[sent];
        if (!channel_send(w->control, h.msg, h.fd)) {
            if (errno == EAGAIN || errno == ENOBUFS)
                break;
            std::string what = "couldn't hand a connection of " + w->label + " to its worker";
            trv_rpc_warn_limited(&limit, what.c_str(), strerror(errno));
            if (w->connections > 0)
                w->connections--;
        }
        OPENSSL_cleanse(&h.msg.tls, sizeof(h.msg.tls));
        close(h.fd);
    }
    w->queued.erase(w->queued.begin(), w->queued.begin() + (long)sent);
}

/* Queued connections whose first request is due have waited for their
 * worker (stopped, or still starting) too long. */
void expire_queued(Worker *w, int64_t now)
{
    auto late = [now](const Handover &h) { return now >= h.msg.first_request_deadline; };
    for (Handover &h : w->queued)
        if (late(h)) {
            peer_refused(PeerLimit::worker_busy, w->label,
                         "its worker took no connection within the first request's time-out");
            OPENSSL_cleanse(&h.msg.tls, sizeof(h.msg.tls));
            close(h.fd);
            if (w->connections > 0)
                w->connections--;
        }
    w->queued.erase(std::remove_if(w->queued.begin(), w->queued.end(), late), w->queued.end());
}

/* Queues it, and hands over what the channel takes when the worker is
 * ready.  Memory that runs out before it is queued leaves the connection
 * with the caller. */
void send_or_queue(Worker *w, const Handover &h)
{
    w->queued.push_back(h);
    if (w->ready)
        hand_over_queued(w);
}

/* -------------------------------------------------------------- workers */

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
    if (w == sv.handshaker) {
        /* Its handshakes ended with it. */
        sv.handshaker = nullptr;
        sv.handshaking.clear();
        sv.handshaker_retry_at = trv_rpc_monotonic_ns() + spare_retry_ns;
    }
    bool was_spare = std::find(sv.spares.begin(), sv.spares.end(), w) != sv.spares.end();
    /* A spare that fails, before or after it said it was ready, is
     * replaced no sooner than the back-off: a module that crashes at once
     * would otherwise be restarted in a loop. */
    if (was_spare)
        sv.spare_retry_at = trv_rpc_monotonic_ns() + spare_retry_ns;
    w->connections = 0;
    retire(sv, w);
    w->retiring = false;
}

void read_channel(Supervisor &sv, Worker *w)
{
    for (;;) {
        ChannelMessage msg;
        int fd;
        int got = channel_receive(w->control, &msg, &fd);
        if (got > 0 && w == sv.handshaker && msg.kind != CHANNEL_READY) {
            handshake_done(sv, msg, fd);
            continue;
        }
        if (fd != -1)
            close(fd);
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
        } else if (msg.kind == CHANNEL_CLOSED) {
            connection_ended(sv, w);
        }
        if (w->control == -1)
            return;
    }
}

/* Every worker's end is logged; one that was not asked to end, or did not
 * end well, is a warning. */
void report_exit(Supervisor &sv, const Worker &w, int status)
{
    /* Said without a new string: the worker has been reaped, and its
     * record must go whether or not memory is left. */
    const char *who = w.handshakes ? "the handshake process" : w.label.empty() ? "the spare worker" : "the worker of ";
    const char *label = w.handshakes ? "" : w.label.c_str();
    if (WIFSIGNALED(status) || (WIFEXITED(status) && (WEXITSTATUS(status) != 0 || !w.retiring)))
        sv.worker_crashes++;
    if (WIFSIGNALED(status))
        trv_rpc_warn("%s%s (pid %d) ended by signal %d (%s)", who, label, (int)w.pid, WTERMSIG(status),
                     strsignal(WTERMSIG(status)));
    else if (WIFEXITED(status) && (WEXITSTATUS(status) != 0 || !w.retiring))
        trv_rpc_warn("%s%s (pid %d) exited with status %d", who, label, (int)w.pid, WEXITSTATUS(status));
    else if (WIFEXITED(status))
        trv_rpc_log("Worker %d exited with status %d (%s%s)", (int)w.pid, WEXITSTATUS(status), who, label);
}

void reap_workers(Supervisor &sv);

/* SIGUSR1's answer, about the workers that are still there. */
void log_status(Supervisor &sv)
{
    reap_workers(sv);
    unsigned connections = 0, ending = 0;
    for (const auto &w : sv.workers) {
        connections += w->connections;
        ending += w->retiring;
    }
    trv_rpc_log("Status: %zu applications, %zu workers (%zu spare, %u ending), %u connections, %zu waiting for "
                "their application id",
                sv.applications.size(), sv.workers.size(), sv.spares.size(), ending, connections, sv.pending.size());
}

/* Collects the workers that have exited. */
void reap_workers(Supervisor &sv)
{
    for (;;) {
        int status;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0)
            return;
        auto it = std::find_if(sv.workers.begin(), sv.workers.end(), [pid](const auto &w) { return w->pid == pid; });
        if (it == sv.workers.end())
            continue;
        Worker *w = it->get();
        report_exit(sv, *w, status);
        trv_rpc_ledger_release(pid);
        if (w->control != -1)
            worker_gone(sv, w);
        close_fd(&w->exited);
        keep_counts(sv, w);
        sv.workers.erase(it);
    }
}

/* Every worker is told to stop (its channel closes) and waited for: each
 * takes its connections down and finalises its module. */
void stop_workers(Supervisor &sv)
{
    for (Pending &p : sv.pending)
        close_fd(&p.fd);
    sv.pending.clear();
    sv.pending_of.clear();
    std::vector<pid_t> pids;
    for (auto &w : sv.workers) {
        if (w->control != -1)
            retire(sv, w.get());
        pids.push_back(w->pid);
    }
    stop_children(pids, kWorkerStopBoundNs, [&sv](pid_t pid, int status) {
        for (const auto &w : sv.workers)
            if (w->pid == pid)
                report_exit(sv, *w, status);
    });
    for (auto &w : sv.workers)
        close_fd(&w->exited);
    sv.workers.clear();
    sv.applications.clear();
    sv.spares.clear();
}

} // namespace supervision
