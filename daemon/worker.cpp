/*
 * A worker process: the module instance of one application.  It is started
 * by the main process as a fresh program (never forked from it), loads its
 * own copy of the module, says it is ready, and then serves the connections
 * the main process hands it, each on a thread of its own, exactly as a
 * daemon with one module serves its connections.
 *
 * The module is initialised only when that cannot overlap another
 * application's calls that may change the token: some modules read the
 * token at C_Initialize and keep what they read (SoftHSM2 with its file
 * store, for one, loses a token whose file another process rewrote
 * meanwhile, as a login does).  With the workers' token lock (token-lock.h)
 * a spare initialises at once, holding the lock exclusively, while every
 * worker makes such calls under it shared.  Without the lock, a spare
 * started while an application is served waits with the module loaded and
 * initialises it with its application's first connection, after every
 * call of the applications that ended before; the main process tells a
 * spare to initialise at once when nothing else is served.  When the
 * main process closes the channel (the application's last connection has
 * ended, or the daemon stops) or goes away, the worker takes its
 * connections down, finalises the module and exits, so the application's
 * sessions and login end with it.
 *
 * An application's C_Finalize finalises the module (its sessions and login
 * end there and then), and its process may initialise it again on the
 * connection it kept, within a second, to go on with the same worker
 * (TRV_RPC_FEATURE_REINIT); a process that exits instead closes that
 * connection, and the worker ends without initialising the module again.
 */
#include "channel.h"
#include "module.h"
#include "process.h"
#include "serving-setup.h"
#include "tls-setup.h"
#include "token-lock.h"
#include "rate-limit.h"
#include "registry.h"
#include "memory-ledger.h"
#include "metrics.h"
#include "slots.h"
#include "tls-server.h"

#include <openssl/crypto.h>

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <vector>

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

/* The log's count of dropped lines, for the main process to read with the
 * rest of the page. */
void publish_log_counts(void)
{
    if (trv_rpc_metrics)
        trv_rpc_metrics->trace_lines_dropped.store(trv_rpc_log_dropped_lines(), std::memory_order_relaxed);
}

/* The page the main process shares for this worker's counters; connection
 * threads, all started later, count into it. */
void count_into(int fd)
{
    if (!trv_rpc_metrics)
        trv_rpc_metrics = trv_rpc_metrics_map(fd);
    close(fd);
}

/* The next message on the channel, with the descriptor that came with it
 * (-1 for none); false when the channel has closed or failed, or a stop
 * signal came. */
bool next_message(const sigset_t *wait_mask, ChannelMessage *msg, int *fd)
{
    std::vector<struct pollfd> fds;
    while (is_running) {
        /* Beside the channel, the connections: a client that hangs up while
         * its call blocks in the module (a slot-event wait) has ended for
         * the main process, which then ends the worker when it was the
         * application's last. */
        fds.assign(1, {control, POLLIN, 0});
        trv_rpc_layer_watch(&fds);
        /* The log has a writer thread of its own, and finished connection
         * threads are reaped with the next connection: the wait ends on the
         * channel, a hang-up, a stop signal or the idle bound. */
        const struct timespec idle = {TRV_RPC_IDLE_WAKE_MS / 1000, (TRV_RPC_IDLE_WAKE_MS % 1000) * 1000000L};
        int n = ppoll(fds.data(), fds.size(), &idle, wait_mask);
        trv_rpc_log_flush();
        publish_log_counts();
        if (n < 0) {
            if (errno == EINTR)
                continue;
            trv_rpc_warn("worker: error watching the control channel: %s", strerror(errno));
            return false;
        }
        trv_rpc_layer_note_hangups(fds.data() + 1, fds.size() - 1);
        if (!fds[0].revents)
            continue;
        int got = channel_receive(control, msg, fd);
        if (got == 0)
            return false;
        if (got < 0) {
            if (errno == EAGAIN)
                continue;
            trv_rpc_warn("worker: bad message on the control channel: %s", strerror(errno));
            return false;
        }
        if (msg->kind == CHANNEL_METRICS && *fd != -1) {
            count_into(*fd);
            continue;
        }
        /* The main process read its settings again: taken here, whatever
         * the worker was waiting for. */
        if (msg->kind == CHANNEL_LOG_LEVEL && *fd == -1) {
            trv_rpc_log_set_level(msg->log_level);
            continue;
        }
        return true;
    }
    return false;
}

/* A connection whose descriptor was lost on the way (this process is at
 * its descriptor limit): that one connection is refused, the others go
 * on. */
bool lost_connection(const ChannelMessage &msg, int fd)
{
    if ((msg.kind != CHANNEL_CONNECTION && msg.kind != CHANNEL_AUTHENTICATED) || fd != -1)
        return false;
    OPENSSL_cleanse(const_cast<TrvTlsKeys *>(&msg.tls), sizeof(msg.tls));
    static TrvRateLimit limit;
    trv_rpc_warn_limited(&limit, "worker: refused a connection", "no descriptor left to receive it");
    report_connection_ended();
    return true;
}

/* Serves one handed-over connection. */
void adopt(ChannelMessage &msg, int fd)
{
    const TrvTlsKeys *tls = msg.kind == CHANNEL_AUTHENTICATED ? &msg.tls : nullptr;
    int adopted = trv_rpc_layer_adopt(fd, msg.appid, msg.first_request_deadline, tls);
    OPENSSL_cleanse(&msg.tls, sizeof(msg.tls));
    if (!adopted)
        report_connection_ended();
}

bool is_connection(const ChannelMessage &msg, int fd)
{
    return (msg.kind == CHANNEL_CONNECTION || msg.kind == CHANNEL_AUTHENTICATED) && fd != -1;
}

/* Waits with the module loaded until it is to be initialised: told so, or
 * handed the first connection (kept in `first`, its descriptor in
 * `first_fd`).  False when the worker is to end first. */
bool wait_for_initialize(const sigset_t *wait_mask, ChannelMessage *first, int *first_fd)
{
    ChannelMessage msg;
    int fd;
    while (next_message(wait_mask, &msg, &fd)) {
        if (lost_connection(msg, fd))
            continue;
        if (msg.kind == CHANNEL_INITIALIZE) {
            if (fd != -1)
                close(fd);
            return true;
        }
        if (is_connection(msg, fd)) {
            *first = msg;
            *first_fd = fd;
            return true;
        }
        if (fd != -1)
            close(fd);
    }
    return false;
}

/* Serves what arrives on the channel until it closes or a stop signal
 * comes. */
void serve_channel(const sigset_t *wait_mask)
{
    ChannelMessage msg;
    int fd;
    while (next_message(wait_mask, &msg, &fd)) {
        if (lost_connection(msg, fd))
            continue;
        if (!is_connection(msg, fd)) {
            if (fd != -1)
                close(fd);
            OPENSSL_cleanse(&msg.tls, sizeof(msg.tls));
            continue;
        }
        adopt(msg, fd);
    }
}

/* The worker's module as its application finalises it and initialises it
 * again on the connection it finalised it on (TRV_RPC_FEATURE_REINIT),
 * one at a time. */
struct ReinitModule {
    Module *module;
    const std::string *init_string;
    std::mutex lock;
};

/* What the module answers when finalised twice, or initialised twice:
 * the application may have asked on two connections at once. */
CK_RV finalize_for_application(void *owner)
{
    ReinitModule *m = static_cast<ReinitModule *>(owner);
    std::lock_guard<std::mutex> hold(m->lock);
    return m->module->initialized() ? m->module->finalize() : CKR_CRYPTOKI_NOT_INITIALIZED;
}

/* Under the token lock, as the worker's first initialisation: another
 * worker's call may be changing the token meanwhile. */
CK_RV initialize_for_application(void *owner)
{
    ReinitModule *m = static_cast<ReinitModule *>(owner);
    std::lock_guard<std::mutex> hold(m->lock);
    if (m->module->initialized())
        return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    TokenReadGuard reading(control, nullptr);
    if (!reading.held())
        return CKR_DEVICE_ERROR;
    return m->module->initialize(*m->init_string) ? CKR_OK : CKR_DEVICE_ERROR;
}

/* The main process that started this worker. */
pid_t main_process = -1;

void on_continue(int)
{
    if (getppid() != main_process)
        is_running = 0;
}

/*
 * A worker never outlives the main process.  Should it die without closing
 * the channel (SIGKILL), the kernel sends this worker SIGCONT: that wakes
 * it even when it is stopped (a SIGTERM would wait for someone to continue
 * it), and finding its parent gone it stops as if told to.  Like the stop
 * signals, SIGCONT is taken only while the main thread waits.
 */
void follow_main_process(sigset_t *wait_mask)
{
    main_process = getppid();
    sigset_t cont;
    sigemptyset(&cont);
    sigaddset(&cont, SIGCONT);
    pthread_sigmask(SIG_BLOCK, &cont, nullptr);
    sigdelset(wait_mask, SIGCONT);
    struct sigaction sa = {};
    sa.sa_handler = on_continue;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCONT, &sa, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGCONT);
    if (getppid() != main_process)
        is_running = 0;
}

} // namespace

int daemon_work(const DaemonSettings &settings)
{
    /* Started from its own descriptor, the program would show in ps and
     * top by that descriptor's number. */
    prctl(PR_SET_NAME, "trv-rpc-worker");
    control = settings.worker_fd;
    daemon_keep_secrets_in();
    sigset_t wait_mask;
    daemon_install_stop_signals(&wait_mask);
    follow_main_process(&wait_mask);
    trv_rpc_log_init();

    /* Over tls:// the handshake process made each connection's handshake:
     * its keys come with it. */
    Module module(settings.module.c_str());
    if (!module.open())
        return 1;
    /* A worker's module ends with its application, and its main process
     * hears of every connection's end. */
    TrvServingPolicy policy = daemon_serving_policy(settings);
    if (settings.ledger_fd >= 0 && trv_rpc_ledger_join(settings.ledger_fd))
        policy.max_daemon_memory = settings.max_memory;
    policy.keep_sessions_when_idle = true;
    policy.connection_ended = report_connection_ended;
    /* The module is the application's alone: its C_Finalize finalises it,
     * and it may come back for it on the same connection. */
    ReinitModule reinit{&module, &settings.module_args, {}};
    policy.finalize_module = finalize_for_application;
    policy.initialize_module = initialize_for_application;
    policy.module_owner = &reinit;
    trv_rpc_serving_set_policy(policy);

    ChannelMessage ready = {};
    ready.kind = CHANNEL_READY;
    ChannelMessage first = {};
    int first_fd = -1;
    if (settings.token_lock_fd >= 0 && !daemon_token_lock_join(settings.token_lock_fd))
        trv_rpc_warn("the token lock given is not one: this worker initialises with its application");
    bool at_once = daemon_token_lock_joined();
    if (!channel_send(control, ready, -1) || (!at_once && !wait_for_initialize(&wait_mask, &first, &first_fd))) {
        trv_rpc_tls_stop_serving();
        return 0;
    }
    /* A connection that came before the module could be initialised is
     * closed with the worker: its application sees the daemon fail, as a
     * module that cannot be initialised fails every application. */
    {
        TokenReadGuard reading(control, &wait_mask);
        if (!reading.held()) {
            if (first_fd != -1)
                close(first_fd);
            OPENSSL_cleanse(&first.tls, sizeof(first.tls));
            trv_rpc_tls_stop_serving();
            return 0;
        }
        if (!module.initialize(settings.module_args))
            return 1;
    }
    CK_FUNCTION_LIST_PTR served = daemon_token_locked_functions(daemon_served_functions(module.functions(), settings));
    if (!served)
        return 1;
    trv_rpc_layer_attach(served);
    ChannelMessage initialized = {};
    initialized.kind = CHANNEL_INITIALIZED;
    long served_slots = trv_rpc_slots_served();
    initialized.served_slots = served_slots < 0 ? CHANNEL_EVERY_SLOT : (uint32_t)served_slots;
    if (channel_send(control, initialized, -1)) {
        if (first_fd != -1)
            adopt(first, first_fd);
        serve_channel(&wait_mask);
    } else if (first_fd != -1) {
        close(first_fd);
    }
    OPENSSL_cleanse(&first.tls, sizeof(first.tls));
    /* The channel is shut first: the main process retires this worker at
     * once and sends the application's next connection to a new one,
     * while this one takes its connections down and finalises. */
    shutdown(control, SHUT_RDWR);

    bool ended = daemon_end_serving(module);
    trv_rpc_log_flush();
    publish_log_counts();
    /* Threads still in the module: no destructor may run under them. */
    if (!ended) {
        trv_rpc_log_sync(1000);
        _exit(0);
    }
    return 0;
}
