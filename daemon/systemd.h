/*
 * The daemon under systemd: a listening socket passed by socket activation
 * (LISTEN_FDS, LISTEN_PID), readiness and stopping told to the service
 * manager (sd_notify), and whether standard output is the journal.  Built
 * with libsystemd when the build finds it; without it a daemon started by
 * socket activation refuses to start, and notifications are not sent.
 */
#ifndef TRV_DAEMON_SYSTEMD_H
#define TRV_DAEMON_SYSTEMD_H

#include <string>

/* The results of daemon_systemd_listener besides a descriptor. */
enum {
    DAEMON_SYSTEMD_NONE = -1,   /* not started by socket activation */
    DAEMON_SYSTEMD_FAILED = -2, /* started so, but the socket is unusable; `why` says why */
};

/*
 * The listening socket that socket activation passed to this process, and
 * in `address` its address as "Listening on:" shows it ("127.0.0.1:2345",
 * "/run/trv-rpc/socket.pkcs11").  Exactly one stream socket, listening, on
 * TCP over IPv4 or a Unix-domain socket is accepted.  The variables are
 * removed from the environment, so that processes the daemon starts do not
 * take the socket for theirs.  Call once, at start-up.
 */
int daemon_systemd_listener(std::string *address, std::string *why);

/* Tells the service manager that the daemon serves, with a status line;
 * nothing when it was not started by one that waits for it. */
void daemon_systemd_ready(const std::string &status);

/* Tells the service manager that the daemon is shutting down. */
void daemon_systemd_stopping();

/* True when standard output is a stream to the systemd journal, which
 * stamps every line with its own time. */
bool daemon_systemd_journal_output();

#endif
