/*
 * Who may write the settings file: whoever can decides which module the
 * daemon loads and whom it admits, so a file that others than its owner
 * and root may change is warned of each time it is read.
 */
#ifndef TRV_DAEMON_SETTINGS_TRUST_H
#define TRV_DAEMON_SETTINGS_TRUST_H

#include <string>
#include <sys/types.h>

/* What lets others than root and `daemon_uid` change the file `path`: it
 * is group-writable, writable by every user, or owned by another user than
 * those two; empty when nothing does, or when it cannot be examined. */
std::string daemon_file_writers(const std::string &path, uid_t daemon_uid);

/* Warns when the settings file `path` (none when empty) is writable by
 * others than its owner and root; `when` begins the warning ("" at start,
 * "SIGHUP: " after the signal). */
void daemon_settings_file_check(const std::string &path, const char *when);

#endif
