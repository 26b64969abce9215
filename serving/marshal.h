/*
 * The daemon's marshalling: a reader and a writer for each argument code
 * of the call signatures, and the buffers of a C_GetAttributeValue
 * template as the client offered them, nested templates included, so that
 * the module's answer is sent from those buffers only.
 */
#ifndef TRV_RPC_MARSHAL_H
#define TRV_RPC_MARSHAL_H

#include "callstate.h"

CK_RV proto_read_byte_array(CallState *cs, CK_BYTE_PTR *buffer, CK_ULONG *n_buffer);
CK_RV proto_read_byte_buffer(CallState *cs, CK_BYTE_PTR *buffer, CK_ULONG *n_buffer);
CK_RV proto_read_ulong_buffer(CallState *cs, CK_ULONG_PTR *buffer, CK_ULONG *n_buffer);
CK_RV proto_read_attribute_buffer(CallState *cs, CK_ATTRIBUTE_PTR *result, CK_ULONG *n_result);
CK_RV proto_read_attribute_array(CallState *cs, CK_ATTRIBUTE_PTR *result, CK_ULONG *n_result);
CK_RV proto_read_null_string(CallState *cs, CK_UTF8CHAR_PTR *val);
CK_RV proto_read_mechanism(CallState *cs, CK_MECHANISM_PTR mech);

CK_RV proto_write_byte_array(CallState *cs, CK_BYTE_PTR array, CK_ULONG len, CK_RV ret);
CK_RV proto_write_ulong_array(CallState *cs, CK_ULONG_PTR array, CK_ULONG len, CK_RV ret);
CK_RV proto_write_attribute_array(CallState *cs, CK_ATTRIBUTE_PTR array, CK_ULONG len, CK_RV ret);
CK_RV proto_write_info(CallState *cs, CK_INFO_PTR info);
CK_RV proto_write_slot_info(CallState *cs, CK_SLOT_INFO_PTR info);
CK_RV proto_write_token_info(CallState *cs, CK_TOKEN_INFO_PTR info);
CK_RV proto_write_mechanism_info(CallState *cs, CK_MECHANISM_INFO_PTR info);
CK_RV proto_write_session_info(CallState *cs, CK_SESSION_INFO_PTR info);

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
