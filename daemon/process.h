/*
 * What every process of the daemon shares: its roles and their entry
 * points, and the flags its signals set (signals.h).
 */
#ifndef TRV_DAEMON_PROCESS_H
#define TRV_DAEMON_PROCESS_H

#include "settings.h"
#include "signals.h"

/* What a process of the daemon does: the main process (which routes
 * connections under application isolation, or serves them all in shared
 * mode), an application's worker, or the handshake process of tls://. */
enum class ProcessRole { main, worker, handshake };

/* The role the command line gives this process. */
inline ProcessRole daemon_role(const DaemonSettings &settings)
{
    if (settings.worker_fd < 0)
        return ProcessRole::main;
    return settings.handshakes ? ProcessRole::handshake : ProcessRole::worker;
}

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
