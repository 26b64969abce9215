/*
 * What every process of the daemon shares: the stop flag that SIGTERM and
 * SIGINT set, and the entry points of its roles.
 */
#ifndef TRV_DAEMON_PROCESS_H
#define TRV_DAEMON_PROCESS_H

#include "settings.h"

#include <signal.h>

extern volatile sig_atomic_t is_running;
/* The signal that cleared `is_running`; 0 until one came. */
extern volatile sig_atomic_t stop_signal;
/* Set by SIGHUP and SIGUSR1; the main loop clears them as it acts. */
extern volatile sig_atomic_t reload_requested;
extern volatile sig_atomic_t status_requested;

/* SIGTERM and SIGINT only clear `is_running`; SIGHUP and SIGUSR1 only set
 * their flags, so neither ends a process of the daemon.  All four stay
 * blocked except while the caller waits with `*wait_mask`, so a signal is
 * never lost between the flag test and the wait, and threads started
 * afterwards (which inherit the mask) never see them. */
void daemon_install_stop_signals(sigset_t *wait_mask);

/* The line that says the daemon is going down, and why. */
void daemon_log_shutdown(void);

/* After a main thread's wait: false when the wait went on as it should (a
 * result, a time-out), true when it was interrupted by a signal and is to
 * be made again; any other failure of the wait ends the process with
 * status 1. */
bool daemon_wait_interrupted(int result);

/* Makes this process leave no core file and keeps other processes of its
 * uid from reading its memory: every process that holds the module or a
 * connection's plaintext calls it first. */
void daemon_keep_secrets_in(void);

/* One module for every connection, in this process. */
int daemon_serve_shared(DaemonSettings &settings);
/* The main process of application isolation: accepts, identifies and
 * routes connections to one worker process per application. */
int daemon_supervise(DaemonSettings &settings);
/* A worker process: one application's module instance. */
int daemon_work(const DaemonSettings &settings);
/* The handshake process of tls://: verifies clients' certificates before
 * anything is committed to them, and hands their connections back. */
int daemon_handshake(const DaemonSettings &settings);

#endif
