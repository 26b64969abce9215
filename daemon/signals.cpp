/*
 * The signals every process of the daemon handles: SIGTERM and SIGINT ask
 * it to stop, SIGHUP to read its settings again, SIGUSR1 for its status.
 * The handlers only set flags, which the main loops read after their wait.
 */
#include "signals.h"

#include "trv-log.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

volatile sig_atomic_t is_running = 1;
volatile sig_atomic_t stop_signal = 0;
volatile sig_atomic_t reload_requested = 0;
volatile sig_atomic_t status_requested = 0;

static void request_stop(int sig)
{
    stop_signal = sig;
    is_running = 0;
}

static void request_flag(int sig)
{
    if (sig == SIGHUP)
        reload_requested = 1;
    else
        status_requested = 1;
}

void daemon_log_shutdown(void)
{
    if (stop_signal)
        trv_rpc_log("Shutting down on SIG%s", sigabbrev_np(stop_signal) ? sigabbrev_np(stop_signal) : "?");
    else
        trv_rpc_log("Shutting down");
}

bool daemon_wait_interrupted(int result)
{
    if (result >= 0)
        return false;
    if (errno == EINTR)
        return true;
    fprintf(stderr, "error watching socket: %s\n", strerror(errno));
    exit(1);
}

void daemon_install_stop_signals(sigset_t *wait_mask)
{
    const int handled[] = {SIGTERM, SIGINT, SIGHUP, SIGUSR1};
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int sig : handled)
        sigaddset(&blocked, sig);
    pthread_sigmask(SIG_BLOCK, &blocked, wait_mask);
    for (int sig : handled)
        sigdelset(wait_mask, sig);

    struct sigaction sa = {};
    sigemptyset(&sa.sa_mask);
    for (int sig : handled) {
        sa.sa_handler = sig == SIGTERM || sig == SIGINT ? request_stop : request_flag;
        sigaction(sig, &sa, nullptr);
    }
}
