/*
 * The slots the daemon serves.  An operator may name the tokens to serve
 * with PKCS #11 URIs (RFC 7512, parsed by libp11-kit); every other slot of
 * the module is hidden: not listed, its slot id invalid for every slot
 * call, no session opened on it, its slot events not passed on.
 */
#ifndef TRV_RPC_SLOTS_H
#define TRV_RPC_SLOTS_H

#include "trv-pkcs11.h"

#include <string>

/* True when `uris` holds one or more PKCS #11 URIs, separated by blanks,
 * whose attributes all describe a module, a slot or a token; otherwise
 * false, with `why` saying what is wrong. */
bool trv_rpc_slots_check(const char *uris, std::string *why);

/*
 * The function list the handlers are to call for `module`, which is
 * initialised: `module` itself when `uris` is empty, otherwise a list whose
 * slot entries see only the slots whose token matches one of `uris`.  Null
 * when `uris` is wrong, with `why` set.  One filter per process; the list
 * lives as long as the process.
 */
CK_FUNCTION_LIST_PTR trv_rpc_slots_filter(CK_FUNCTION_LIST_PTR module, const char *uris, std::string *why);

/* The slots to serve chosen again, after the module was initialised
 * again; nothing without a filter. */
void trv_rpc_slots_refresh(void);

/* How many slots the filter served when it last chose them (at its start
 * and at every C_GetSlotList); -1 when every slot is served. */
long trv_rpc_slots_served(void);

#endif
