/*
 * The daemon's log as its settings ask for it.
 */
#ifndef TRV_DAEMON_LOG_H
#define TRV_DAEMON_LOG_H

#include "settings.h"

/* Sets the log's level and time stamps from `settings` and prepares
 * standard output; called once, before any line is logged.  Lines carry no
 * time of their own when they go to the systemd journal, which stamps
 * them. */
void daemon_log_start(const DaemonSettings &settings);

#endif
