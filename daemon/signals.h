/*
 * The flags the daemon's signals set, and the helpers of the main loops
 * that wait for them.
 */
#ifndef TRV_DAEMON_SIGNALS_H
#define TRV_DAEMON_SIGNALS_H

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

/* The longest a main thread waits without looking at its stop flag.  A
 * stop signal interrupts the wait; this bound, and the log hand-over after
 * every wait, are for a runtime that holds a signal back until the thread
 * next calls into it (ThreadSanitizer does, at a lock), where the flag
 * would otherwise never be cleared. */
#define TRV_RPC_IDLE_WAKE_MS 1000

/* After a main thread's wait: false when the wait went on as it should (a
 * result, a time-out), true when it was interrupted by a signal and is to
 * be made again; any other failure of the wait ends the process with
 * status 1. */
bool daemon_wait_interrupted(int result);

#endif
