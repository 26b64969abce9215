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
 * daemon's module's answer, through a daemon that agreed to `features`
 * (see client-function-list.cpp). */
void own_library_info(CK_INFO *info, uint32_t features);

} // namespace trv_client

#endif
