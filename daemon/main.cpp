/*
 * trv-rpc-daemon-standalone: makes one PKCS #11 module usable by other
 * processes over a TCP or Unix-domain socket.
 *
 *   trv-rpc-daemon-standalone [OPTIONS] <pkcs11-module>
 *
 * The address comes from PKCS11_DAEMON_SOCKET ("tcp://a.b.c.d[:port]",
 * "tcp://[v6][:port]", "tls://host[:port]" or a directory for
 * "socket.pkcs11"; default tcp://127.0.0.1 on a port the system chooses).  By default every application gets a worker process
 * with a module instance of its own; PKCS11_DAEMON_ISOLATION=shared serves
 * every connection from one instance in this process.  SIGTERM or SIGINT
 * ends the daemon cleanly.
 */
#include "logging.h"
#include "process.h"
#include "reload.h"
#include "settings.h"
#include "usage.h"
#include "tls-setup.h"
#include "callstate.h"
#include "connection.h"
#include "listener.h"
#include "spin.h"

#include <stdlib.h>

/* Settings that the layers below read as globals. */
static bool apply_settings(const DaemonSettings &settings)
{
    if (!daemon_tls_prepare(settings))
        return false;
    trv_rpc_max_request = settings.max_request;
    trv_rpc_max_memory = settings.max_worker_memory;
    trv_rpc_write_timeout = settings.write_timeout;
    trv_rpc_idle_timeout = settings.idle_timeout;
    trv_rpc_first_request_timeout = settings.first_request_timeout;
    trv_spin_set_cap(settings.spin_us);
    trv_rpc_socket_options.mode = settings.socket_mode;
    trv_rpc_socket_options.group_set = settings.socket_group_set;
    trv_rpc_socket_options.group = settings.socket_group;
    return true;
}

int main(int argc, char **argv)
{
    DaemonSettings settings;
    daemon_read_command_line(argc, argv, &settings);
    daemon_reload_remember(argc, argv);
    daemon_log_start(settings);
    switch (daemon_role(settings)) {
    case ProcessRole::handshake:
        return daemon_handshake(settings);
    case ProcessRole::worker:
        return daemon_work(settings);
    case ProcessRole::main:
        break;
    }
    if (!apply_settings(settings))
        exit(1);
    if (settings.isolation == Isolation::shared)
        return daemon_serve_shared(settings);
    return daemon_supervise(settings);
}
