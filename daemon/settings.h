/*
 * The daemon's settings: each one an environment variable and an option of
 * the same meaning (the option wins), read once at start-up.
 */
#ifndef TRV_DAEMON_SETTINGS_H
#define TRV_DAEMON_SETTINGS_H

#include <stdint.h>
#include <string>
#include <sys/types.h>
#include <vector>

enum class Isolation {
    /* Every application is served by a worker process with a module
     * instance of its own. */
    application,
    /* Every connection is served by the daemon's one module instance. */
    shared,
};

/* A setting's default is in the settings table (settings.cpp), which
 * daemon_settings_parse applies before anything the operator sets: the
 * empty values here are never served. */
struct DaemonSettings {
    std::string module;
    /* The string the module is given, NUL-terminated, as pReserved of its
     * C_Initialize's arguments (PKCS11_DAEMON_MODULE_ARGS); empty for a
     * null pReserved.  It may hold a password: never logged, and a worker
     * gets it in its environment, not on its command line. */
    std::string module_args;
    std::string socket;
    Isolation isolation{};
    unsigned max_applications = 0;
    unsigned max_connections = 0;
    /* The most applications one peer (uid, address, certificate) may have
     * served at once. */
    unsigned max_applications_per_peer = 0;
    /* New applications one peer may start a second, on average, and twice
     * that at once after a quiet while; 0 for no bound. */
    unsigned max_new_applications_per_peer = 0;
    /* Connections accepted whose application id has not arrived yet: the
     * most at once, and the most of one peer. */
    unsigned max_pending = 0;
    unsigned max_pending_per_peer = 0;
    /* Workers kept ready, the module initialised, for new applications. */
    unsigned spare_workers = 0;
    /* What one request may make the daemon commit: its frame and the
     * output buffers it asks for, together. */
    uint64_t max_request = 0;
    /* What the requests of one serving process may hold together; 0 for
     * no bound. */
    uint64_t max_worker_memory = 0;
    /* What the requests of all the workers may hold together; 0 for no
     * bound. */
    uint64_t max_memory = 0;
    /* Set in a worker: the descriptor of the daemon's memory ledger. */
    int ledger_fd = -1;
    /* Set in a worker: the descriptor of the workers' token lock
     * (token-lock.h). */
    int token_lock_fd = -1;
    /* Seconds a response may wait for its client to read any of it. */
    unsigned write_timeout = 0;
    /* Seconds a connection may wait for its next request before it is
     * closed; 0 for no limit.  A call in progress (a blocking slot-event
     * wait) is never idle. */
    unsigned idle_timeout = 0;
    /* The Unix-domain socket file's mode, and its group when set. */
    mode_t socket_mode = 0;
    bool socket_group_set = false;
    gid_t socket_group = 0;
    /* Who may connect to the Unix-domain socket; empty admits everyone the
     * socket file's mode admits. */
    std::string allow;
    /* tls://: the daemon's certificate, its key (empty: in the certificate
     * file) and the CA that client certificates must chain to; PEM files. */
    std::string tls_cert;
    std::string tls_key;
    std::string tls_ca;
    /* Seconds a new connection has to send its application identifier and
     * its first complete request (PKCS11_DAEMON_FIRST_REQUEST_TIMEOUT). */
    unsigned first_request_timeout = 0;
    /* The most microseconds a connection's thread spins for the next
     * request before it blocks (PKCS11_DAEMON_SPIN); 0 for none. */
    unsigned spin_us = 0;
    /* Where HTTP health checks and metrics are served (tcp://HOST:PORT);
     * empty for nowhere. */
    std::string health;
    /* Seconds a stop (SIGTERM, SIGINT) waits for the applications served
     * to end before it takes them down; 0 stops at once. */
    unsigned drain_timeout = 0;
    /* Set in a worker process: the descriptor of its control channel to the
     * main process. */
    int worker_fd = -1;
    /* Set with worker_fd in the handshake process, which serves TLS
     * handshakes for the main process instead of an application. */
    bool handshakes = false;
    /* How much the log says: 0 warnings only, 1 also plain lines, 2 also
     * the trace of every call. */
    int log_level = 0;
    /* Whether each log line begins with its time. */
    bool log_time = false;
    /* PKCS #11 URIs, separated by blanks, of the tokens whose slots are
     * served; empty serves every slot. */
    std::string token;
    /* A file of NAME=VALUE lines read beside the environment, at start-up
     * and at SIGHUP; empty for none. */
    std::string settings_file;
    /* The options of the command line as given, the module path,
     * --worker-fd and --module-args left out: what a worker process is
     * started with, so that it runs with the settings of the main process. */
    std::vector<std::string> options;
};

/* One row of the settings table as --help and the manual show it. */
struct DaemonSettingHelp {
    const char *option;   /* "--name" */
    const char *env;      /* the environment variable */
    const char *value;    /* the value's name in "--name=VALUE" */
    std::string fallback; /* what applies when neither is given */
    const char *help;
};

/* The settings an operator sets, in the order --help lists them; `count`
 * receives their number. */
const DaemonSettingHelp *daemon_settings_help(size_t *count);

/* What daemon_settings_parse found beside settings. */
enum {
    DAEMON_SETTINGS_OK = 0,
    DAEMON_SETTINGS_WRONG = 2, /* a wrong command line */
    DAEMON_SETTINGS_HELP = 3,  /* --help or -h */
    DAEMON_SETTINGS_VERSION = 4,
};

/* Fills `out` from the environment and the command line.  Returns one of
 * the values above; for a wrong command line `why` says what is wrong
 * (empty for a plain usage error).  --help and --version are answered
 * before any setting is read, so that a wrong one does not hide them. */
int daemon_settings_parse(int argc, char **argv, DaemonSettings *out, std::string *why);

#endif
