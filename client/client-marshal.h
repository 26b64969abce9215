/*
 * The client's side of the argument encoding: writers for the request
 * codes ("u", "y", "ay", "z", "M", "aA", "fy", "fu", "fA") and readers for
 * the response codes ("u", "v", "s", "ay", "au", "aA" with its "u").
 *
 * Writers refuse, with the code an application would get, what cannot
 * travel faithfully: pointer-holding mechanism parameters without a
 * flattened form, templates nested deeper than the wire carries, lengths
 * beyond the wire's 32 bits.  Template-valued attributes travel flattened
 * (see trv-rpc.h).  Readers apply the PKCS #11 output conventions to the
 * application's buffers and never write past them; an answer that does not
 * fit what was asked is CKR_DEVICE_ERROR.
 */
#ifndef TRV_CLIENT_MARSHAL_H
#define TRV_CLIENT_MARSHAL_H

#include "trv-rpc.h"

namespace trv_client {

/* The capacity a buffer announces on the wire: 0 for no buffer (a length
 * query), otherwise its size, clamped to the longest array a response can
 * carry rather than wrapped to 32 bits. */
uint32_t byte_capacity(const void *buffer, CK_ULONG size);
uint32_t ulong_capacity(const void *list, CK_ULONG count);

/* Request writers.  CKR_OK or the code that refuses the argument; a buffer
 * that ran out of memory is found once, before sending. */
CK_RV put_ulong(TrvRpcMessage *req, CK_ULONG value);
CK_RV put_byte(TrvRpcMessage *req, CK_BYTE value);
CK_RV put_bytes(TrvRpcMessage *req, const CK_BYTE *data, CK_ULONG len);
/* An "ay" field of `len` bytes present, without the bytes: the caller sends
 * them right after what the message holds now. */
CK_RV put_bytes_header(TrvRpcMessage *req, CK_ULONG len);
CK_RV put_text(TrvRpcMessage *req, const CK_UTF8CHAR *text, CK_ULONG len);
CK_RV put_mechanism(TrvRpcMessage *req, const CK_MECHANISM *mech);
CK_RV put_template(TrvRpcMessage *req, const CK_ATTRIBUTE *attrs, CK_ULONG count);
CK_RV put_byte_capacity(TrvRpcMessage *req, uint32_t capacity);
/* The parameter of one message of a message-based operation started with
 * `mechanism` ("ay"): flattened when the mechanism has a flattened form
 * (`*flattened` then true), its bytes as they are otherwise. */
CK_RV put_message_param(TrvRpcMessage *req, CK_MECHANISM_TYPE mechanism, const void *param, CK_ULONG len,
                        bool *flattened);
CK_RV put_ulong_capacity(TrvRpcMessage *req, uint32_t capacity);
/* The buffers of C_GetAttributeValue.  A template buffer offers the
 * module at most `entries[i]` of its entries (all of them when `entries` is
 * null): the entries past what the template holds are never touched by a
 * module, and an application may leave them uninitialised. */
CK_RV put_attribute_buffer(TrvRpcMessage *req, const CK_ATTRIBUTE *attrs, CK_ULONG count,
                           const CK_ULONG *entries = nullptr);
/* True when `attr` of a C_GetAttributeValue template is a template buffer
 * that travels with its entries. */
bool is_template_buffer(const CK_ATTRIBUTE &attr);

/* Response readers. */
CK_RV take_ulong(TrvRpcMessage *resp, CK_ULONG *value);
/* What the module left in a flattened message parameter's buffers, into
 * the application's (see trv_msg_param_read_back); for a parameter sent
 * as its bytes the answer carries nothing. */
CK_RV take_message_param(TrvRpcMessage *resp, CK_MECHANISM_TYPE mechanism, bool flattened, void *param,
                         CK_ULONG len);
/* An information record (CK_INFO ... CK_SESSION_INFO, records.h);
 * `*info` is written only when every field came. */
template <typename Record> CK_RV take_record(TrvRpcMessage *resp, Record *info);

/*
 * An "ay" output into the application's `buffer` of `*len` bytes, for which
 * `capacity` was sent: data is copied and its length stored; a length-only
 * answer stores the length and is CKR_OK for a length query (no buffer) and
 * CKR_BUFFER_TOO_SMALL for a real buffer.
 */
CK_RV take_bytes(TrvRpcMessage *resp, CK_BYTE_PTR buffer, CK_ULONG_PTR len, uint32_t capacity);
/* The "ay" answer whose `delivered` bytes the receive already placed in the
 * application's buffer: reads its presence byte and length, sets `*len`. */
CK_RV take_delivered_bytes(TrvRpcMessage *resp, CK_ULONG_PTR len, uint32_t delivered);

/* An "au" output into `list` of `room` entries, the count into `*count`;
 * the same conventions as take_bytes. */
CK_RV take_ulongs(TrvRpcMessage *resp, CK_ULONG_PTR list, CK_ULONG room, CK_ULONG_PTR count,
                  uint32_t capacity);

/*
 * The "aA" and "u" answer of C_GetAttributeValue into the application's
 * template.  Returns the module's code, made CKR_BUFFER_TOO_SMALL where a
 * value did not fit a buffer of the application's.
 */
CK_RV take_attributes(TrvRpcMessage *resp, CK_ATTRIBUTE_PTR attrs, CK_ULONG count);

} // namespace trv_client

#endif
