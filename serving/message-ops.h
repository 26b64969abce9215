/*
 * The mechanism of each message-based operation a session has under way.
 *
 * The parameter of every message of such an operation (C_EncryptMessage
 * and the others) is a structure of the operation's mechanism, holding
 * pointers.  The daemon rebuilds it from its flattened form by the
 * mechanism that it saw start the operation, never by one the client
 * names: a client could otherwise have the module read a structure of one
 * mechanism as another's.  One table per process, for all its connections.
 */
#ifndef TRV_RPC_MESSAGE_OPS_H
#define TRV_RPC_MESSAGE_OPS_H

#include "trv-pkcs11.h"

#include <vector>

enum TrvMessageOp { TRV_MESSAGE_ENCRYPT, TRV_MESSAGE_DECRYPT, TRV_MESSAGE_SIGN, TRV_MESSAGE_VERIFY };

/* A C_Message*Init of `session` succeeded with `mechanism`. */
void trv_message_ops_begin(CK_SESSION_HANDLE session, TrvMessageOp op, CK_MECHANISM_TYPE mechanism);
/* The mechanism the session's operation started with; false for none. */
bool trv_message_ops_mechanism(CK_SESSION_HANDLE session, TrvMessageOp op, CK_MECHANISM_TYPE *mechanism);
/* The session was closed: its operations with it. */
void trv_message_ops_forget(CK_SESSION_HANDLE session);
/* The sessions with an operation recorded, in `sessions`; false when out
 * of memory.  Which of them a C_CloseAllSessions closes is the module's to
 * say (their slots): the table serves every application of the process. */
bool trv_message_ops_sessions(std::vector<CK_SESSION_HANDLE> *sessions);

#endif
