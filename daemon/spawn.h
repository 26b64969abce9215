/*
 * Starting a process of the daemon: this very program again, in the role
 * of a worker or of the handshake process, with the descriptors it is to
 * find at fixed numbers and no other.
 */
#ifndef TRV_DAEMON_SPAWN_H
#define TRV_DAEMON_SPAWN_H

#include "process.h"
#include "settings.h"

#include <string>
#include <sys/types.h>

/* Where a started process finds what the main process gives it. */
/* Its end of the channel to the main process (channel.h). */
constexpr int kChannelFd = 3;
/* The daemon's memory total (memory-ledger.h); a worker's only. */
constexpr int kMemoryLedgerFd = 4;
/* The token lock (token-lock.h); a worker's only. */
constexpr int kTokenLockFd = 5;
/* The program's own descriptor is kept at this one or above, low: a
 * started process gets no descriptor but the ones above and the standard
 * three, and the ones between are closed one by one. */
constexpr int kSelfBinaryFloor = 6;
/* The descriptors that are shared with every worker are kept at this one
 * or above, clear of the ones above and of the program's own. */
constexpr int kSharedFdFloor = 10;

/* This program's file, opened at start-up: workers run this very binary
 * even if the file has been replaced since (a package upgrade). */
struct SelfProgram {
    int fd = -1;
    std::string path;
};

/* Opens it; false (errno set) when it cannot be found. */
bool daemon_open_self(SelfProgram *self);

/* What the started process shares with the main process beside its
 * channel; -1 for what there is none of. */
struct SharedDescriptors {
    int memory_ledger = -1;
    int token_lock = -1;
};

/* Starts `role` (a worker or the handshake process) with the settings this
 * process read and the log level SIGHUP last set.  True with its pid and
 * this process's end of the channel (non-blocking: this process never
 * waits for one of its children); false after a warning.  Throws
 * std::bad_alloc before anything is started. */
bool daemon_start_process(const SelfProgram &self, ProcessRole role, const DaemonSettings &settings,
                          const SharedDescriptors &shared, pid_t *pid, int *channel);

#endif
