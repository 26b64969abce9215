/*
 * A worker process: the module instance of one application.  It is started
 * by the main process as a fresh program (never forked from it), loads and
 * initialises its own copy of the module, says it is ready, and then serves
 * the connections the main process hands it, each on a thread of its own,
 * exactly as a daemon with one module serves its connections.  When the
 * main process closes the channel (the application's last connection has
 * ended, or the daemon stops) or goes away, the worker takes its
 * connections down, finalises the module and exits, so the application's
 * sessions and login end with it.
 */
#include "channel.h"
#include "module.h"
#include "process.h"
#include "serving-setup.h"
#include "tls-setup.h"
#include "dispatch.h"
#include "slots.h"
#include "spin.h"
#include "tls-server.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

int control = -1;

/* Tells the main process that one connection fewer is open; it counts
 * them to know when the application has gone. */
void report_connection_ended(void)
{
    ChannelMessage msg = {};
    msg.kind = CHANNEL_CLOSED;
    channel_send(control, msg, -1);
}

/* Serves what arrives on the channel until it closes or a stop signal
 * comes. */
void serve_channel(const sigset_t *wait_mask)
{
    while (is_running) {
        struct pollfd p = {control, POLLIN, 0};
        /* The log has a writer thread of its own, and finished connection
         * threads are reaped with the next connection: the wait ends on the
         * channel, a stop signal or the idle bound. */
        const struct timespec idle = {TRV_RPC_IDLE_WAKE_MS / 1000, (TRV_RPC_IDLE_WAKE_MS % 1000) * 1000000L};
        int n = ppoll(&p, 1, &idle, wait_mask);
        trv_rpc_log_flush();
        if (n < 0) {
            if (errno == EINTR)
                continue;
            trv_rpc_warn("worker: error watching the control channel: %s", strerror(errno));
            return;
        }
        if (n == 0)
            continue;
        ChannelMessage msg;
        int fd;
        int got = channel_receive(control, &msg, &fd);
        if (got == 0)
            return;
        if (got < 0) {
            if (errno == EAGAIN)
                continue;
            trv_rpc_warn("worker: bad message on the control channel: %s", strerror(errno));
            return;
        }
        if (msg.kind != CHANNEL_CONNECTION || fd == -1) {
            if (fd != -1)
                close(fd);
            continue;
        }
        if (!trv_rpc_layer_adopt(fd, msg.appid, msg.first_request_deadline))
            report_connection_ended();
    }
}

} // namespace

int daemon_work(const DaemonSettings &settings)
{
    control = settings.worker_fd;
    /* A worker never outlives the main process: should it die without
     * closing the channel, this signal ends the worker as a stop would. */
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    daemon_keep_secrets_in();
    sigset_t wait_mask;
    daemon_install_stop_signals(&wait_mask);
    trv_rpc_log_init();

    if (!daemon_tls_serve_here(settings, true))
        return 1;
    LoadedModule module;
    if (!daemon_module_load(settings.module.c_str(), &module))
        return 1;
    trv_rpc_max_request = settings.max_request;
    trv_rpc_max_memory = settings.max_worker_memory;
    trv_rpc_write_timeout = settings.write_timeout;
    trv_rpc_first_request_timeout = settings.first_request_timeout;
    trv_spin_set_cap(settings.spin_us);
    trv_rpc_close_sessions_when_idle = false;
    trv_rpc_connection_ended = report_connection_ended;
    CK_FUNCTION_LIST_PTR served = daemon_served_functions(module.functions, settings);
    if (!served)
        return 1;
    trv_rpc_layer_attach(served);

    ChannelMessage ready = {};
    ready.kind = CHANNEL_READY;
    long served_slots = trv_rpc_slots_served();
    ready.served_slots = served_slots < 0 ? CHANNEL_EVERY_SLOT : (uint32_t)served_slots;
    if (channel_send(control, ready, -1))
        serve_channel(&wait_mask);

    trv_rpc_layer_uninitialize();
    trv_rpc_tls_stop_serving();
    daemon_module_unload(settings.module.c_str(), &module);
    trv_rpc_log_flush();
    return 0;
}
