/*
 * The main process as the health endpoint sees it (health.h).
 */
#ifndef TRV_DAEMON_SUPERVISOR_HEALTH_H
#define TRV_DAEMON_SUPERVISOR_HEALTH_H

#include "supervisor-state.h"
#include "health.h"

namespace supervision {

/* The endpoint's view of `sv`, which outlives the endpoint. */
HealthSource health_source(Supervisor &sv);

} // namespace supervision

#endif
