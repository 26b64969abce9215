/*
 * The main process under application isolation.
 *
 * An application is the pair (peer identity, 8-byte application id): the
 * peer's uid on a Unix-domain socket, its address on TCP.  Each application
 * is served by a worker process of its own, with its own instance of the
 * module, so one application never reaches another's sessions or login,
 * and a module that crashes takes down one application only.
 *
 * This process never loads the module.  It accepts connections, checks the
 * peer, reads the application id without ever blocking on one client, and
 * hands the connection's descriptor to the application's worker; from then
 * on the worker serves it directly.  Spare workers, their module already
 * loaded, waits for the next new application.  A worker's channel tells
 * this process when the worker is ready and when each of its connections
 * ends; when the last one has ended the channel is closed and the worker
 * finalises its module and exits.
 *
 * A spare's C_Initialize never overlaps another application's calls that
 * may change the token (some modules keep what they read of the token at
 * C_Initialize): the workers share a lock for that (token-lock.h), and a
 * spare initialises at once under it.  Without the lock (it could not be
 * made), a spare initialises at once only when it is the only worker and
 * no application is served, otherwise with its application's first
 * connection (worker.cpp).  Whether this process has yet heard that an
 * application ended plays no part either way: an application that follows
 * another one sees the token as that one left it.
 */
#include "supervisor-state.h"
#include "admission.h"
#include "handshake-broker.h"
#include "health.h"
#include "memory-ledger.h"
#include "process-limits.h"
#include "process.h"
#include "reload.h"
#include "routing.h"
#include "serving-setup.h"
#include "spare-pool.h"
#include "spawn.h"
#include "supervisor-health.h"
#include "systemd.h"
#include "tls-setup.h"
#include "token-lock.h"
#include "worker-table.h"
#include "listener.h"
#include "rate-limit.h"
#include "socket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>

#include <new>

using namespace supervision;

namespace {

/* Until the next thing to do by the clock, in milliseconds (the log has a
 * writer thread of its own, so an idle daemon sleeps). */
int poll_timeout_ms(Supervisor &sv, int64_t now)
{
    int64_t next = now + (int64_t)TRV_RPC_IDLE_WAKE_MS * 1000000;
    for (const Pending &p : sv.pending)
        next = std::min(next, p.got == sizeof(p.id) ? p.deadline : p.id_deadline);
    if (sv.spares.size() < spare_target(sv) && sv.spare_retry_at > now)
        next = std::min(next, sv.spare_retry_at);
    if (trv_rpc_accept_backing_off())
        next = std::min(next, now + (int64_t)TRV_RPC_ACCEPT_BACKOFF_MS * 1000000);
    for (const auto &w : sv.workers)
        for (const Handover &h : w->queued)
            next = std::min(next, h.msg.first_request_deadline);
    for (const auto &c : sv.handshake_processes)
        for (const Handover &h : c->queued)
            next = std::min(next, h.msg.first_request_deadline);
    if (sv.draining)
        next = std::min(next, sv.drain_until);
    next = std::min(next, next_release_at(sv, now));
    int health = daemon_health_timeout_ms();
    if (health >= 0)
        next = std::min(next, now + (int64_t)health * 1000000);
    int64_t ms = (next - now + 999999) / 1000000;
    return (int)std::max<int64_t>(ms, 0);
}

/* A child's channel is watched for what it says, and for room when
 * connections wait to be handed over. */
short channel_events(const Child &c)
{
    return c.ready && !c.queued.empty() ? POLLIN | POLLOUT : POLLIN;
}

void serve_once(Supervisor &sv, const sigset_t *wait_mask)
{
    std::vector<struct pollfd> &fds = sv.poll_set;
    std::vector<Worker *> &polled_workers = sv.polled_set;
    int64_t now = trv_rpc_monotonic_ns();
    release_held(sv, now);
    keep_spares(sv, now);
    initialize_spare_if_alone(sv);
    keep_a_handshaker(sv, now);
    fds.clear();
    polled_workers.clear();
    bool listening = !trv_rpc_accept_backing_off();
    fds.push_back({listening ? pkcs11_socket : -1, POLLIN, 0});
    fds.push_back({daemon_health_fd(), POLLIN, 0});
    for (const Pending &p : sv.pending)
        fds.push_back({p.fd.get(), POLLIN, 0});
    for (auto &w : sv.workers) {
        if (!w->control)
            continue;
        fds.push_back({w->control.get(), channel_events(*w), 0});
        polled_workers.push_back(w.get());
    }
    /* The handshake process's channel, in the last slot of the channels. */
    HandshakeProcess *handshaker = sv.handshaker && sv.handshaker->control ? sv.handshaker : nullptr;
    if (handshaker)
        fds.push_back({handshaker->control.get(), channel_events(*handshaker), 0});
    /* Only woken by: whatever has ended is reaped below. */
    for (auto &w : sv.workers)
        if (!w->control && w->exited)
            fds.push_back({w->exited.get(), POLLIN, 0});
    for (auto &h : sv.handshake_processes)
        if (!h->control && h->exited)
            fds.push_back({h->exited.get(), POLLIN, 0});
    int timeout = poll_timeout_ms(sv, now);
    struct timespec ts = {timeout / 1000, (long)(timeout % 1000) * 1000000};
    int n = ppoll(fds.data(), fds.size(), &ts, wait_mask);
    int wait_errno = errno;
    trv_rpc_log_flush();
    if (reload_requested) {
        reload_requested = 0;
        daemon_reload(sv.settings);
        ChannelMessage level = {};
        level.kind = CHANNEL_LOG_LEVEL;
        level.log_level = sv.settings->log_level;
        for (auto &w : sv.workers)
            if (w->control)
                channel_send(w->control.get(), level, -1);
    }
    if (status_requested) {
        status_requested = 0;
        log_status(sv);
    }
    errno = wait_errno;
    if (daemon_wait_interrupted(n))
        return;
    daemon_health_run();
    size_t at = 2;
    for (Pending &p : sv.pending) {
        if (!fds[at++].revents)
            continue;
        try {
            read_application_id(sv, p);
        } catch (const std::bad_alloc &) {
            p.fd.reset();
            out_of_memory();
        }
    }
    /* A channel message may start a worker (a spare taken), which makes
     * room in the poll sets and may move them: by index, not by iterator. */
    for (size_t i = 0, n = polled_workers.size(); i < n; ++i) {
        Worker *w = polled_workers[i];
        short revents = fds[at++].revents;
        if (revents & (POLLIN | POLLHUP | POLLERR) && w->control)
            read_channel(sv, w);
        if (w->control && w->ready && !w->queued.empty())
            hand_over_queued(w);
    }
    if (handshaker) {
        short revents = fds[at++].revents;
        if (revents & (POLLIN | POLLHUP | POLLERR) && handshaker->control)
            read_handshake_channel(sv, handshaker);
        if (handshaker->control && handshaker->ready && !handshaker->queued.empty())
            hand_over_queued(handshaker);
    }
    if (fds[0].revents & POLLIN)
        accept_connections(sv);
    reap_workers(sv);
    now = trv_rpc_monotonic_ns();
    expire_pending(sv, now);
    for (auto &w : sv.workers)
        expire_queued(w.get(), now);
    for (auto &h : sv.handshake_processes)
        expire_queued(h.get(), now);
}

/* Whether the main loop goes on.  A stop signal with a drain time begins
 * the drain: /readyz answers 503 so that a proxy sends new applications
 * elsewhere, and the applications served go on until they have all ended,
 * the drain time is over or a second signal comes. */
bool keep_serving(Supervisor &sv, int64_t now)
{
    if (!is_running) {
        if (sv.draining || sv.settings->drain_timeout == 0)
            return false;
        sv.draining = true;
        sv.drain_until = now + (int64_t)sv.settings->drain_timeout * 1000000000;
        trv_rpc_log("Draining: serving the %u applications there are for at most %u s before stopping",
                    serving_applications(sv), sv.settings->drain_timeout);
        /* Signals are blocked but in the wait: the second one clears it
         * again. */
        is_running = 1;
    }
    if (sv.draining && serving_applications(sv) == 0)
        return false;
    if (sv.draining && now >= sv.drain_until) {
        trv_rpc_log("Draining: %u applications still served after %u s; stopping", serving_applications(sv),
                    sv.settings->drain_timeout);
        return false;
    }
    return true;
}

void serve(Supervisor &sv, const sigset_t *wait_mask)
{
    while (keep_serving(sv, trv_rpc_monotonic_ns())) {
        try {
            serve_once(sv, wait_mask);
        } catch (const std::bad_alloc &) {
            out_of_memory();
        }
    }
}

/* The descriptor limit raised, and the bounds that depend on what the
 * system lets this daemon have. */
void fit_limits(Supervisor &sv)
{
    ProcessLimits limits = daemon_fit_process_limits();
    if (limits.tasks != UINT64_MAX) {
        /* Each worker has a few threads of its own besides its connections'. */
        uint64_t reserved = 4 * (uint64_t)sv.settings->max_applications + 64;
        sv.connection_budget = limits.tasks > reserved + 64 ? limits.tasks - reserved : 64;
        sv.peer_connection_budget = sv.connection_budget / 2;
    }
    /* A connection waiting for its id holds a descriptor here; so does each
     * worker's channel. */
    uint64_t reserved_fds = (uint64_t)sv.settings->max_applications + 64;
    if (limits.descriptors != UINT64_MAX && sv.max_pending > limits.descriptors - std::min(limits.descriptors, reserved_fds)) {
        sv.max_pending = (unsigned)std::max<uint64_t>(limits.descriptors > reserved_fds ? limits.descriptors - reserved_fds : 0, 16);
        trv_rpc_warn("PKCS11_DAEMON_MAX_PENDING lowered to %u: the descriptor limit is %llu", sv.max_pending,
                     (unsigned long long)limits.descriptors);
    }
}

} // namespace

int daemon_supervise(DaemonSettings &s)
{
    Supervisor sv;
    sv.settings = &s;
    /* Connections' TLS keys pass through on their way to the workers, and
     * the module's string (which may hold a password) to every worker. */
    if (daemon_tls_wanted(s) || !s.module_args.empty())
        daemon_keep_secrets_in();
    sv.max_pending = s.max_pending;
    sigset_t wait_mask;
    daemon_install_stop_signals(&wait_mask);
    trv_rpc_log_init();
    /* This thread accepts and routes for everyone: it never waits for the
     * log. */
    trv_rpc_log_never_wait();

    if (s.max_memory) {
        /* Clear of the descriptors a new worker's go to, and of the
         * program's own. */
        UniqueFd ledger(trv_rpc_ledger_create());
        if (ledger)
            sv.memory_ledger.reset(fcntl(ledger.get(), F_DUPFD_CLOEXEC, kSharedFdFloor));
    }
    sv.token_lock.reset(daemon_token_lock_create(kSharedFdFloor, &sv.token_holders));
    /* With a health endpoint, every process counts for its metrics; this
     * one counts what it refuses. */
    if (!s.health.empty() && !(trv_rpc_metrics = trv_rpc_metrics_new_local())) {
        fprintf(stderr, "couldn't keep metrics: %s\n", strerror(errno));
        return 1;
    }
    if (!daemon_open_self(&sv.self)) {
        fprintf(stderr, "couldn't find the daemon's own program to start workers: %s\n", strerror(errno));
        return 1;
    }
    fit_limits(sv);
    daemon_take_activation();
    /* The first worker is started and waited for even without spares: it
     * shows that the module loads and initialises. */
    if (!wait_first_spare(sv, &wait_mask)) {
        stop_workers(sv);
        return is_running ? 1 : 0;
    }
    if (daemon_listen(s) < 0) {
        stop_workers(sv);
        return 1;
    }
    fcntl(pkcs11_socket, F_SETFL, fcntl(pkcs11_socket, F_GETFL) | O_NONBLOCK);
    if (!s.health.empty() && !daemon_health_start(s.health.c_str(), health_source(sv))) {
        trv_rpc_unlisten();
        stop_workers(sv);
        return 1;
    }
    is_running = 1;
    daemon_serving();
    serve(sv, &wait_mask);

    daemon_log_shutdown();
    daemon_systemd_stopping();
    daemon_health_stop();
    trv_rpc_unlisten();
    stop_workers(sv);
    trv_rpc_log("Stopped");
    trv_rpc_log_flush();
    return 0;
}
