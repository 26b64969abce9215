/*
 * Shared mode (PKCS11_DAEMON_ISOLATION=shared): one module instance in
 * this process serves every connection, on threads of the serving layer.
 */
#include "health.h"
#include "module.h"
#include "process-limits.h"
#include "process.h"
#include "reload.h"
#include "serving-setup.h"
#include "systemd.h"
#include "tls-setup.h"
#include "scrape.h"
#include "rate-limit.h"
#include "registry.h"
#include "tls-server.h"
#include "slots.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Takes the connections that are waiting, a bounded number at a time. */
static void accept_burst(int listener)
{
    for (int i = 0; i < 64 && !trv_rpc_accept_backing_off(); ++i) {
        trv_rpc_layer_accept();
        struct pollfd p = {listener, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0)
            return;
    }
}

/* The health endpoint's view of shared mode: one process, which can serve
 * a new application while it accepts. */
static std::string shared_unhealthy(void)
{
    if (trv_rpc_accept_backing_off())
        return "not accepting for a moment: out of descriptors or memory";
    return "";
}

static bool shared_stopping(void)
{
    return !is_running;
}

/* Shared mode's listener is open for as long as the endpoint is. */
static bool shared_listening(void)
{
    return true;
}

static void shared_scrape(std::string *out)
{
    TrvMetricsTotals totals = {};
    trv_rpc_metrics_add(*trv_rpc_metrics, false, &totals);
    daemon_scrape(totals, nullptr, out);
}

int daemon_serve_shared(DaemonSettings &settings)
{
    const char *path = settings.module.c_str();
    daemon_keep_secrets_in();
    daemon_fit_process_limits();
    trv_rpc_log_init();
    /* This thread accepts and routes for everyone: it never waits for the
     * log. */
    trv_rpc_log_never_wait();
    Module module(path);
    if (!module.load(settings.module_args))
        exit(1);

    sigset_t wait_mask;
    daemon_install_stop_signals(&wait_mask);
    CK_FUNCTION_LIST_PTR served = daemon_served_functions(module.functions(), settings);
    daemon_warn_unmatched_tokens(settings, trv_rpc_slots_served());
    int listener = served && daemon_tls_serve_here(settings, false) ? daemon_listen(settings) : -1;
    if (listener == -1)
        exit(1);
    trv_rpc_layer_attach(served);
    if (!settings.health.empty() &&
        (!(trv_rpc_metrics = trv_rpc_metrics_new_local()) ||
         !daemon_health_start(settings.health.c_str(),
                              {shared_unhealthy, shared_stopping, shared_listening, shared_scrape})))
        exit(1);
    daemon_serving();

    /* The wait ends on a connection, a stop signal, the end of an accept's
     * back-off or the idle bound: the log has a writer thread of its own,
     * and finished connection threads are reaped at the next accept. */
    const struct timespec backoff = {0, TRV_RPC_ACCEPT_BACKOFF_MS * 1000000L};
    const struct timespec idle = {TRV_RPC_IDLE_WAKE_MS / 1000, (TRV_RPC_IDLE_WAKE_MS % 1000) * 1000000L};
    is_running = 1;
    while (is_running) {
        /* ppoll, as the main process of application isolation waits:
         * descriptors above FD_SETSIZE are as good as any. */
        bool listening = !trv_rpc_accept_backing_off();
        struct pollfd fds[2] = {{listening ? listener : -1, POLLIN, 0}, {daemon_health_fd(), POLLIN, 0}};
        struct timespec wait = listening ? idle : backoff;
        int health_ms = daemon_health_timeout_ms();
        if (health_ms >= 0 && health_ms < wait.tv_sec * 1000 + wait.tv_nsec / 1000000)
            wait = {health_ms / 1000, (health_ms % 1000) * 1000000L};
        int n = ppoll(fds, 2, &wait, &wait_mask);
        int wait_errno = errno;
        trv_rpc_log_flush();
        if (reload_requested) {
            reload_requested = 0;
            daemon_reload(&settings);
        }
        if (status_requested) {
            status_requested = 0;
            trv_rpc_log("Status: one module instance for every application (shared isolation), %u connections",
                        trv_rpc_layer_open_connections());
        }
        errno = wait_errno;
        if (daemon_wait_interrupted(n))
            continue;
        daemon_health_run();
        if (listening && (fds[0].revents & POLLIN))
            accept_burst(listener);
    }

    daemon_log_shutdown();
    daemon_systemd_stopping();
    daemon_health_stop();
    bool ended = daemon_end_serving(module);
    trv_rpc_log("Stopped");
    trv_rpc_log_flush();
    /* Threads still in the module: no destructor may run under them. */
    if (!ended) {
        trv_rpc_log_sync(1000);
        _exit(0);
    }
    return 0;
}
