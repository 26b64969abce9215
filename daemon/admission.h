/*
 * Admission of the connections the main process accepts, until their
 * application id is in.
 */
#ifndef TRV_DAEMON_ADMISSION_H
#define TRV_DAEMON_ADMISSION_H

#include "supervisor-state.h"

namespace supervision {

/* Memory ran out while handling one event: that event's connection is
 * dropped, and the daemon goes on. */
void out_of_memory(void);
/* Takes the connections that are waiting, a bounded number at a time. */
void accept_connections(Supervisor &sv);
/* Reads what has come of the application id; true when the connection is
 * done with here (routed or dropped). */
bool read_application_id(Supervisor &sv, Pending &p);
/* Drops the connections whose id or first request is late. */
void expire_pending(Supervisor &sv, int64_t now);

} // namespace supervision

#endif
