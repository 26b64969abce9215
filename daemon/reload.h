/*
 * SIGHUP: the settings read again, and those that can change while the
 * daemon serves applied.
 */
#ifndef TRV_DAEMON_RELOAD_H
#define TRV_DAEMON_RELOAD_H

#include "settings.h"

/* "debug", "info" or "warning". */
const char *daemon_log_level_name(int level);

/* Keeps the command line, which the settings are read from again. */
void daemon_reload_remember(int argc, char **argv);

/* Reads the settings again from the command line and the environment and
 * applies to this process what can change safely: the log's level and the
 * allow-list, whose user and group names are looked up again.  Every other
 * setting keeps its value until the next start (a worker, a listener, a
 * module instance are made with them).  Logs what it did; when the
 * settings cannot be read it warns and keeps the old ones.  Runs on the
 * main thread, which alone checks peers against the allow-list. */
void daemon_reload(DaemonSettings *current);

#endif
