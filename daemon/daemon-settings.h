/*
 * The daemon's settings: each one an environment variable and an option of
 * the same meaning (the option wins), read once at start-up.
 */
#ifndef TRV_DAEMON_SETTINGS_H
#define TRV_DAEMON_SETTINGS_H

#include <stdint.h>
#include <string>
#include <sys/types.h>

enum class Isolation {
    /* Every application is served by a worker process with a module
     * instance of its own. */
    application,
    /* Every connection is served by the daemon's one module instance. */
    shared,
};

struct DaemonSettings {
    std::string module;
    std::string socket = "tcp://127.0.0.1";
    Isolation isolation = Isolation::application;
    unsigned max_applications = 256;
    unsigned max_connections = 256;
    /* Workers kept ready, the module initialised, for new applications. */
    unsigned spare_workers = 1;
    /* What one request may make the daemon commit: its frame and the
     * output buffers it asks for, together. */
    uint64_t max_request = 256ull * 1024 * 1024;
    /* The Unix-domain socket file's mode, and its group when set. */
    mode_t socket_mode = 0600;
    bool socket_group_set = false;
    gid_t socket_group = 0;
    /* Who may connect to the Unix-domain socket; empty admits everyone the
     * socket file's mode admits. */
    std::string allow;
    /* Seconds a new connection has to send its application identifier and
     * its first complete request (PKCS11_DAEMON_FIRST_REQUEST_TIMEOUT). */
    unsigned first_request_timeout = 10;
    /* Set in a worker process: the descriptor of its control channel to the
     * main process. */
    int worker_fd = -1;
};

/* Fills `out` from the environment and the command line.  Returns 0 on
 * success, 2 for a wrong command line; `why` then says what is wrong (empty
 * for a plain usage error). */
int daemon_settings_parse(int argc, char **argv, DaemonSettings *out, std::string *why);

#endif
