/*
 * What the daemon serves and where: the module's slots that the settings
 * choose, on the socket systemd passed or the daemon's own, and the word to
 * the service manager once it serves.
 */
#ifndef TRV_DAEMON_SERVING_H
#define TRV_DAEMON_SERVING_H

#include "policy.h"
#include "settings.h"
#include "trv-pkcs11.h"

#include <string>

/* The function list the handlers are to call for the initialised
 * `module`: only the slots of the tokens the settings name.  Null after
 * the reason was written. */
CK_FUNCTION_LIST_PTR daemon_served_functions(CK_FUNCTION_LIST_PTR module, const DaemonSettings &settings);

/* Takes what socket activation passed (and removes LISTEN_PID and
 * LISTEN_FDS from the environment) without listening yet: done before the
 * first worker starts, which must not see them.  daemon_listen does it when
 * it has not been done. */
void daemon_take_activation(void);

/* Warns when the chosen tokens match no slot (`served` is what
 * trv_rpc_slots_served said): the daemon serves nothing until one
 * appears. */
void daemon_warn_unmatched_tokens(const DaemonSettings &settings, long served);

/* What the settings allow the connections of a process that serves them
 * with one module for every client; a worker changes what its role
 * needs. */
TrvServingPolicy daemon_serving_policy(const DaemonSettings &settings);

/* Listens on the socket of socket activation when there is one, otherwise
 * on the settings' address, its socket file made as they say; the
 * listening socket, or -1 after the reason was written. */
int daemon_listen(const DaemonSettings &settings);

/* The end of serving: every connection shut and its thread joined, then
 * the module finalised, which ends a call blocked in its slot-event wait,
 * then the threads of those joined.  A module that leaves such a call
 * blocked after C_Finalize is waited for kSlotWaitAfterFinalizeMs at most:
 * then false, after a warning that names the call, and the process is to
 * exit without unloading the module (no destructor of `module`). */
constexpr int kSlotWaitAfterFinalizeMs = 1000;
class Module;
bool daemon_end_serving(Module &module);

/* Tells the service manager that the daemon now serves. */
void daemon_serving();

#endif
