/*
 * The daemon's marshalling beyond the per-code readers and writers that
 * dispatch.h declares: the buffers of a C_GetAttributeValue
 * template as the client offered them, nested templates included, so that
 * the module's answer is sent from those buffers only.
 */
#ifndef TRV_RPC_MARSHAL_H
#define TRV_RPC_MARSHAL_H

#include "dispatch.h"

/* What the daemon gave the module for one attribute of a "fA" template. */
typedef struct TrvGivenBuffer {
    CK_VOID_PTR value;  /* the value buffer, or null for a length query */
    CK_ULONG capacity;  /* its size in bytes */
    /* For a template buffer: what was given for each of its entries. */
    const struct TrvGivenBuffer *inner;
    CK_ULONG inner_count;
    /* A template-valued attribute offered a plain buffer (by a client
     * without the flattened form): its value cannot be returned. */
    bool unreturnable;
} TrvGivenBuffer;

/* "fA" as proto_read_attribute_buffer reads it, with the buffers given. */
CK_RV proto_read_attribute_buffers(CallState *cs, CK_ATTRIBUTE_PTR *result, CK_ULONG *n_result,
                                   const TrvGivenBuffer **given);

/*
 * "aA" and "u" of C_GetAttributeValue after the module filled `attrs`:
 * each value is sent from the buffer given for it, only when it fits; one
 * that does not, or whose kind (template or not) the module changed, goes
 * as its length alone, and one that cannot be returned as
 * CK_UNAVAILABLE_INFORMATION with CKR_ATTRIBUTE_SENSITIVE.
 */
CK_RV proto_write_attribute_answer(CallState *cs, CK_ATTRIBUTE_PTR attrs, CK_ULONG count,
                                   const TrvGivenBuffer *given, CK_RV ret);

#endif /* TRV_RPC_MARSHAL_H */
