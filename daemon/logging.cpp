/*
 * Settles the log's level and time stamps first, then initialises it.
 */
#include "logging.h"

#include "systemd.h"
#include "trv-rpc.h"

void daemon_log_start(const DaemonSettings &settings)
{
    trv_rpc_log_configure(settings.log_level, settings.log_time && !daemon_systemd_journal_output());
    trv_rpc_log_init();
}
