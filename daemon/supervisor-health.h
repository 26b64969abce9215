/*
 * The main process as the health endpoint sees it (health.h).
 */
#ifndef TRV_DAEMON_SUPERVISOR_HEALTH_H
#define TRV_DAEMON_SUPERVISOR_HEALTH_H

#include "supervisor-state.h"

namespace supervision {

std::string unhealthy(void);
bool stopping(void);
bool listening(void);
void scrape(std::string *out);

} // namespace supervision

#endif
