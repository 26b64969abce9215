/*
 * What the entry points share: the export marker and the answer to a bad
 * argument, which is CKR_CRYPTOKI_NOT_INITIALIZED before C_Initialize like
 * every other answer.
 */
#ifndef TRV_CLIENT_ENTRY_H
#define TRV_CLIENT_ENTRY_H

#include "client-call.h"

/* The C_* functions are the module's only exported symbols (see also
 * libtrv-rpc-client.map). */
#define TRV_EXPORT extern "C" __attribute__((visibility("default")))

namespace trv_client {

inline CK_RV arguments_bad()
{
    return state_is_initialized() ? CKR_ARGUMENTS_BAD : CKR_CRYPTOKI_NOT_INITIALIZED;
}

/* Puts the client's own library identity into `info`, which holds the
 * daemon's module's answer, through a daemon that agreed to `features`,
 * for the interface 3.0 (`v3`) or 2.40 (see client-function-list.cpp). */
void own_library_info(CK_INFO *info, uint32_t features, bool v3);

/* C_GetInfo and C_GetMechanismInfo as the interface 3.0 (`v3`) or 2.40
 * answers them: through 2.40, as a module loaded for 2.40 does, nothing
 * that only 3.0 has (its version, the mechanisms' flags of message-based
 * operations).  The exported functions are the 2.40 ones. */
CK_RV get_info(CK_INFO_PTR pInfo, bool v3);
CK_RV get_mechanism_info(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo, bool v3);

} // namespace trv_client

#endif
