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
#include "settings-trust.h"
#include "usage.h"
#include "serving-setup.h"
#include "tls-setup.h"

#include <stdlib.h>

/* The TLS files read, and the serving layer's policy set, once. */
static bool apply_settings(const DaemonSettings &settings)
{
    if (!daemon_tls_prepare(settings))
        return false;
    trv_rpc_serving_set_policy(daemon_serving_policy(settings));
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
    daemon_settings_file_check(settings.settings_file, "");
    if (!apply_settings(settings))
        exit(1);
    if (settings.isolation == Isolation::shared)
        return daemon_serve_shared(settings);
    return daemon_supervise(settings);
}
