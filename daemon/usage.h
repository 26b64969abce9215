/*
 * The daemon's command line as the operator meets it.
 */
#ifndef TRV_DAEMON_USAGE_H
#define TRV_DAEMON_USAGE_H

#include "settings.h"

/* Fills `out` from the environment and the command line.  --help and
 * --version are answered on standard output and end the process with
 * status 0; a wrong command line gets what is wrong and the usage line on
 * standard error and status 2. */
void daemon_read_command_line(int argc, char **argv, DaemonSettings *out);

#endif
