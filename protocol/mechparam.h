/*
 * Mechanism parameters that hold pointers.
 *
 * A mechanism parameter is a byte string whose meaning the client defines.
 * For most mechanisms the bytes are the parameter itself and reach the
 * module as sent.  For the mechanisms below the standard structure holds
 * pointers, which mean nothing in another process: sent raw they would make
 * the module follow addresses a client chose.  These travel in a flattened
 * form instead: the structure's fields in order, each CK_ULONG as 8
 * big-endian bytes, each pointer-and-length pair as a byte array (the absent
 * form for a null pointer), a CK_BBOOL as one byte, a fixed byte array as its
 * bytes.  The client flattens, the daemon rebuilds the structure in
 * per-request memory with its pointers into the request.  Both sides use the
 * one table in mechparam.cpp.
 */
#ifndef TRV_RPC_MECHPARAM_H
#define TRV_RPC_MECHPARAM_H

#include "trv-rpc.h"

/* True when `type` travels in the flattened form. */
int trv_mech_param_is_flattened(CK_MECHANISM_TYPE type);

/*
 * Client side: appends the flattened form of the structure at `param`
 * (`len` bytes, which must be the structure's size) to `out`.  A null
 * parameter appends nothing and is sent as the absent array by the caller.
 * CKR_MECHANISM_PARAM_INVALID for a wrong size, CKR_HOST_MEMORY when `out`
 * cannot grow.
 */
CK_RV trv_mech_param_flatten(CK_MECHANISM_TYPE type, const void *param, CK_ULONG len, NibBuffer *out);

/*
 * Daemon side: rebuilds the structure from the flattened `bytes` in memory
 * from `alloc(ctx, size)`; its pointers point into `bytes`.  The whole of
 * `bytes` must be consumed.  CKR_MECHANISM_PARAM_INVALID when the bytes do
 * not decode, CKR_DEVICE_MEMORY when `alloc` fails.
 */
typedef void *(*TrvMechParamAlloc)(void *ctx, size_t size);
CK_RV trv_mech_param_unflatten(CK_MECHANISM_TYPE type, const unsigned char *bytes, uint32_t len,
                               TrvMechParamAlloc alloc, void *ctx, void **param, CK_ULONG *param_len);

/*
 * The parameters of the messages of a message-based operation
 * (C_EncryptMessage and the others), by the mechanism the operation was
 * started with, in the same flattened form.  Their buffers that the module
 * may write (a generated IV or nonce, an encryption's tag) travel to the
 * daemon and, after the call, back: the daemon writes what they hold then
 * (write_back) and the client copies it into the application's buffers
 * (read_back), each exactly as long as the application's structure says.
 * The daemon's rebuilt structure has buffers of its own for them.
 */
int trv_msg_param_is_flattened(CK_MECHANISM_TYPE type);
CK_RV trv_msg_param_flatten(CK_MECHANISM_TYPE type, const void *param, CK_ULONG len, NibBuffer *out);
CK_RV trv_msg_param_unflatten(CK_MECHANISM_TYPE type, const unsigned char *bytes, uint32_t len,
                              TrvMechParamAlloc alloc, void *ctx, void **param, CK_ULONG *param_len);
/* Daemon: the buffers' bytes of a structure trv_msg_param_unflatten made,
 * each as a byte array.  CKR_DEVICE_MEMORY when `out` cannot grow. */
CK_RV trv_msg_param_write_back(CK_MECHANISM_TYPE type, const void *param, NibBuffer *out);
/* Client: those bytes into the application's structure; CKR_DEVICE_ERROR
 * when they do not fit its buffers exactly. */
CK_RV trv_msg_param_read_back(CK_MECHANISM_TYPE type, void *param, CK_ULONG len, const unsigned char *bytes,
                              uint32_t n);

/*
 * Client side: standard mechanisms whose parameter structure holds pointers
 * but that have no flattened form.  The client refuses them with
 * CKR_MECHANISM_PARAM_INVALID rather than send pointers.
 */
int trv_mech_param_refused(CK_MECHANISM_TYPE type);

#endif /* TRV_RPC_MECHPARAM_H */
