/*
 * The spare workers of the main process.
 */
#ifndef TRV_DAEMON_SPARE_POOL_H
#define TRV_DAEMON_SPARE_POOL_H

#include "supervisor-state.h"

namespace supervision {

/* The spare that is furthest along (its module initialised, or at least
 * loaded), else a new worker. */
Worker *take_spare(Supervisor &sv);
/* Nothing but the spare is left, and no application is served: the spare
 * may initialise its module now. */
void initialize_spare_if_alone(Supervisor &sv);
/* Starts spares until there are as many as the pool keeps now, unless one
 * failed to start a moment ago or a drain has begun, and retires those the
 * pool no longer keeps. */
void keep_spares(Supervisor &sv, int64_t now);
/* How many spares the pool keeps now. */
unsigned spare_target(Supervisor &sv);
/* Waits for the first spare to initialise its module: it shows that the
 * module loads and initialises, before the daemon listens.  False when it
 * could not. */
bool wait_first_spare(Supervisor &sv, const sigset_t *wait_mask);

} // namespace supervision

#endif
