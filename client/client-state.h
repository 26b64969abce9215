/*
 * The client module's state between C_Initialize and C_Finalize: the
 * daemon's address, this application's identifier, the pool of idle
 * connections, the connections that wait for a slot event, and the
 * application's sessions.
 *
 * One mutex guards all of it and is held only for bookkeeping, never while
 * a connection waits on the network: calls of different threads run on
 * different connections, in parallel in the daemon.
 */
#ifndef TRV_CLIENT_STATE_H
#define TRV_CLIENT_STATE_H

#include "client-address.h"
#include "client-connection.h"
#include "client-sessions.h"

#include <vector>

namespace trv_client {

/* How many idle connections stay open for reuse: as many as calls have run
 * at once since C_Initialize, at least the first number and at most the
 * second; a connection returned when the limit is idle is closed. */
const size_t kIdleConnectionsKept = 4;
const size_t kIdleConnectionsMax = 64;

/* C_Initialize, in two steps so that connecting needs no lock: `begin`
 * claims the initialisation (CKR_CRYPTOKI_ALREADY_INITIALIZED when another
 * call has it or had it), `finish` publishes the outcome; on success the
 * first connection becomes the first idle one. */
CK_RV state_begin_initialize();
void state_finish_initialize(bool ok, const std::vector<DaemonAddress> &addresses, size_t chosen, uint64_t appid,
                             Connection *first);

/* C_Finalize, in two steps: `begin` claims it and hands out the sessions to
 * close (CKR_CRYPTOKI_NOT_INITIALIZED when not initialised or already being
 * finalised) and, in `keep` when not null, an idle connection whose daemon
 * agreed to TRV_RPC_FEATURE_REINIT (null when none is idle), taken out of
 * the pool; `finish` ends the initialised state, closes the idle
 * connections and interrupts the connections that wait for slot events. */
CK_RV state_begin_finalize(std::vector<CK_SESSION_HANDLE> *sessions, Connection **keep);
void state_finish_finalize();

/*
 * The connection a C_Finalize kept (TRV_RPC_FEATURE_REINIT): its worker has
 * finalised the module and waits a short while for this process's next
 * C_Initialize on it.  `keep` holds it with the application's identifier
 * and its daemon's address, for this process only (closed at once when
 * another initialisation began meanwhile or one is kept already).  `take`
 * hands it to this process's C_Initialize (null when there is none, or it
 * was another process's: a child of fork() never uses its parent's, and
 * closes it without a word).  `forget` closes it.
 */
void state_keep(Connection *c);
Connection *state_take_kept(uint64_t *appid, std::string *address);
void state_forget_kept();

bool state_is_initialized();

/* Takes an idle connection or opens a new one.  CKR_CRYPTOKI_NOT_INITIALIZED,
 * CKR_DEVICE_ERROR when the daemon cannot be reached, CKR_HOST_MEMORY. */
CK_RV pool_borrow(Connection **out);
/* Gives back a connection that is in step with the daemon. */
void pool_release(Connection *c);
/* Closes a connection that failed.  The idle ones are closed too: a failure
 * usually means the daemon has gone, and their sockets would only fail the
 * next calls one by one. */
void pool_discard(Connection *c);

/* A connection that waits for a slot event is shut down by C_Finalize.
 * `register` is false when C_Finalize already ran (the connection was not
 * registered); `unregister` is false when C_Finalize ran meanwhile. */
bool waiter_register(Connection *c);
bool waiter_unregister(Connection *c);

void sessions_add(CK_SESSION_HANDLE handle, const SessionRecord &record);
void sessions_remove(CK_SESSION_HANDLE handle);
std::vector<CK_SESSION_HANDLE> sessions_on_slot(CK_SLOT_ID slot);
/* The mechanism of the session's message-based operation `op` (0 encrypt,
 * 1 decrypt, 2 sign, 3 verify): set when it starts, read for each of its
 * messages; CK_UNAVAILABLE_INFORMATION when none started here. */
void sessions_set_message_mechanism(CK_SESSION_HANDLE handle, int op, CK_MECHANISM_TYPE mechanism);
CK_MECHANISM_TYPE sessions_message_mechanism(CK_SESSION_HANDLE handle, int op);

} // namespace trv_client

#endif
