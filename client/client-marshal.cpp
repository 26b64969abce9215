#include "client-marshal.h"

#include "mechparam.h"
#include "records.h"

#include <string.h>
#include <vector>

namespace trv_client {

namespace {

/* The code that stands for "too large for the wire": the channel to the
 * token cannot hold the argument, as a token without the memory would not. */
const CK_RV kTooLargeForWire = CKR_DEVICE_MEMORY;

/* The largest "fu" count the daemon can allocate: its per-request memory
 * stops at 2^31 - 1 bytes, and a CK_ULONG takes at most 8 of them. */
const uint32_t kMaxUlongCapacity = 0x7FFFFFFFU / 8;

bool fits_wire_length(CK_ULONG n)
{
    return n <= NIB_BUFFER_MAX_ARRAY;
}

/* ------------------------------------------------------------ reading */

bool get_u32(TrvRpcMessage *resp, uint32_t *value)
{
    return trv_rpc_message_get_uint32(resp, value);
}

bool get_ulong(TrvRpcMessage *resp, CK_ULONG *value)
{
    return trv_rpc_message_read_ulong(resp, value) != 0;
}

/* Reads a record's fields (records.h) into a record of its own. */
struct RecordReader {
    TrvRpcMessage *m;
    bool version(CK_VERSION &v) { return trv_rpc_message_read_version(m, &v); }
    template <size_t N> bool text(CK_UTF8CHAR (&field)[N]) { return trv_rpc_message_read_space_string(m, field, N); }
    bool ulong(CK_ULONG &value) { return get_ulong(m, &value); }
};

/* True when the client offered `attr`'s buffer as a template buffer,
 * `depth` templates below the call's: its entries were described, and the
 * answer may bring them. */
bool sent_as_template_buffer(const CK_ATTRIBUTE &attr, int depth)
{
    return trv_rpc_is_template_attribute(attr.type) && attr.pValue && depth < TRV_RPC_TEMPLATE_DEPTH;
}

/* A template-valued attribute with a buffer too deep for the wire: only its
 * length was asked, and its value cannot be returned. */
bool sent_as_unreturnable(const CK_ATTRIBUTE &attr, int depth)
{
    return trv_rpc_is_template_attribute(attr.type) && attr.pValue && depth >= TRV_RPC_TEMPLATE_DEPTH;
}

/* The entries a template buffer of the application's holds. */
CK_ULONG buffer_entries(const CK_ATTRIBUTE &attr)
{
    return attr.ulValueLen / sizeof(CK_ATTRIBUTE);
}

/* One attribute of a C_GetAttributeValue answer, as read before anything
 * reaches the application's template. */
struct AttributeAnswer {
    TrvRpcAttributeHead head{};
    std::vector<AttributeAnswer> inner;
};

/* A CK_ULONG-valued attribute from a daemon whose CK_ULONG is narrower. */
bool needs_widening(const CK_ATTRIBUTE &attr, const AttributeAnswer &answer)
{
    return attr.pValue && trv_rpc_ulong_value_needs_widening(answer.head.type, answer.head.data, answer.head.length,
                                                             attr.ulValueLen);
}

bool read_attribute_answers(TrvRpcMessage *resp, const CK_ATTRIBUTE *attrs, CK_ULONG count, int depth,
                            std::vector<AttributeAnswer> *answers);

/* A template's entries, which only come into a template buffer of the
 * application's and never more of them than it holds. */
bool read_template_entries(TrvRpcMessage *resp, const CK_ATTRIBUTE &attr, int depth, AttributeAnswer &answer)
{
    if (!sent_as_template_buffer(attr, depth))
        return false;
    uint32_t end = resp->read_offset + answer.head.data_len;
    return read_attribute_answers(resp, static_cast<const CK_ATTRIBUTE *>(attr.pValue), buffer_entries(attr),
                                  depth + 1, &answer.inner) &&
           resp->read_offset == end;
}

/* A value's bytes are only ever sent into a buffer the application gave,
 * never more of them than it holds, and never for a template. */
bool value_fits(const CK_ATTRIBUTE &attr, const AttributeAnswer &answer)
{
    const TrvRpcAttributeHead &h = answer.head;
    if (!h.data)
        return true;
    if (!attr.pValue || trv_rpc_is_template_attribute(attr.type) || trv_rpc_is_template_attribute(h.type))
        return false;
    return h.length <= attr.ulValueLen || needs_widening(attr, answer);
}

/*
 * The entries of an answer's template, `depth` templates below the call's.
 * The call's own template comes back entry for entry; a template inside it
 * brings at most as many entries as the application's buffer holds, and
 * their types are the module's.
 */
bool read_attribute_answers(TrvRpcMessage *resp, const CK_ATTRIBUTE *attrs, CK_ULONG count, int depth,
                            std::vector<AttributeAnswer> *answers)
{
    uint32_t n;
    if (!get_u32(resp, &n))
        return false;
    /* The answer for a null template of the call's own has no array either. */
    if (depth == 0 && !attrs && n == TRV_RPC_ABSENT_TEMPLATE)
        n = 0;
    if (depth == 0 ? n != count : n > count)
        return false;
    answers->resize(n);
    for (uint32_t i = 0; i < n; ++i) {
        const CK_ATTRIBUTE &attr = attrs[i];
        AttributeAnswer &answer = (*answers)[i];
        TrvRpcAttributeHead &h = answer.head;
        if (!trv_rpc_message_get_attribute(resp, depth, &h) || (depth == 0 && h.type != attr.type))
            return false;
        if (h.form == TRV_RPC_FORM_ENTRIES ? !read_template_entries(resp, attr, depth, answer)
                                           : !value_fits(attr, answer))
            return false;
    }
    return true;
}

/* What applying an answer found, beyond the module's code. */
struct AnswerFlags {
    bool too_small = false;
    bool unreturnable = false;
};

void apply_attribute_answers(CK_ATTRIBUTE_PTR attrs, const std::vector<AttributeAnswer> &answers, int depth,
                             AnswerFlags *flags);

/* A length without data: the answer to a length query, or the length a
 * value needs that did not fit the buffer sent. */
void apply_length(CK_ATTRIBUTE &attr, CK_ULONG needed, AnswerFlags *flags)
{
    if (!attr.pValue || (needed == 0 && attr.ulValueLen == 0)) {
        attr.ulValueLen = needed;
        return;
    }
    attr.ulValueLen = CK_UNAVAILABLE_INFORMATION;
    flags->too_small = true;
}

/* Applies one checked answer to the application's attribute. */
void apply_attribute_answer(CK_ATTRIBUTE &attr, const AttributeAnswer &answer, int depth, AnswerFlags *flags)
{
    if (sent_as_unreturnable(attr, depth)) {
        attr.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        flags->unreturnable = true;
        return;
    }
    const TrvRpcAttributeHead &h = answer.head;
    /* The entries of a template are the module's, types included. */
    if (depth > 0)
        attr.type = h.type;
    switch (h.form) {
    case TRV_RPC_FORM_ABSENT:
        attr.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return;
    case TRV_RPC_FORM_ENTRIES:
        apply_attribute_answers(static_cast<CK_ATTRIBUTE_PTR>(attr.pValue), answer.inner, depth + 1, flags);
        attr.ulValueLen = answer.inner.size() * sizeof(CK_ATTRIBUTE);
        return;
    case TRV_RPC_FORM_COUNT:
        apply_length(attr, (CK_ULONG)h.length * sizeof(CK_ATTRIBUTE), flags);
        return;
    case TRV_RPC_FORM_VALUE:
        break;
    }
    if (!h.data) {
        apply_length(attr, h.length, flags);
    } else if (needs_widening(attr, answer)) {
        trv_rpc_widen_ulong_value(h.data, attr.pValue);
        attr.ulValueLen = sizeof(CK_ULONG);
    } else {
        if (h.length)
            memcpy(attr.pValue, h.data, h.length);
        attr.ulValueLen = h.length;
    }
}

void apply_attribute_answers(CK_ATTRIBUTE_PTR attrs, const std::vector<AttributeAnswer> &answers, int depth,
                             AnswerFlags *flags)
{
    for (size_t i = 0; i < answers.size(); ++i)
        apply_attribute_answer(attrs[i], answers[i], depth, flags);
}

/* ------------------------------------------------------ templates */

/* What a template with values must be to travel: types of 32 bits, values
 * of a length the wire carries, templates inside it whole entries deep
 * enough for the wire. */
CK_RV check_template(const CK_ATTRIBUTE *attrs, CK_ULONG count, int depth)
{
    if (count && !attrs)
        return CKR_ARGUMENTS_BAD;
    if (count >= TRV_RPC_ABSENT_TEMPLATE)
        return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE &attr = attrs[i];
        if (attr.type > 0xFFFFFFFFUL)
            return CKR_ATTRIBUTE_TYPE_INVALID;
        if (attr.ulValueLen == CK_UNAVAILABLE_INFORMATION)
            continue;
        if (trv_rpc_is_template_attribute(attr.type)) {
            if (!attr.pValue) {
                if (trv_rpc_template_entries(attr.ulValueLen) > 0xFFFFFFFFUL)
                    return CKR_ATTRIBUTE_VALUE_INVALID;
                continue;
            }
            if (depth >= TRV_RPC_TEMPLATE_DEPTH || attr.ulValueLen % sizeof(CK_ATTRIBUTE) != 0)
                return CKR_ATTRIBUTE_VALUE_INVALID;
            CK_RV rv = check_template(static_cast<const CK_ATTRIBUTE *>(attr.pValue), buffer_entries(attr),
                                      depth + 1);
            if (rv != CKR_OK)
                return rv == CKR_ARGUMENTS_BAD ? CKR_ATTRIBUTE_VALUE_INVALID : rv;
            continue;
        }
        if (!fits_wire_length(attr.ulValueLen))
            return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return CKR_OK;
}

/* The entries of a "fA" template, `depth` templates below the call's; the
 * call's own template buffers offer at most `entries[i]` entries. */
CK_RV put_buffers(NibBuffer *buf, const CK_ATTRIBUTE *attrs, CK_ULONG count, int depth, const CK_ULONG *entries)
{
    if (count && !attrs)
        return depth == 0 ? CKR_ARGUMENTS_BAD : CKR_ATTRIBUTE_VALUE_INVALID;
    if (count >= TRV_RPC_ABSENT_TEMPLATE)
        return CKR_ARGUMENTS_BAD;
    /* A null template reaches the module as null, apart from an empty one. */
    nib_buffer_add_uint32(buf, attrs || depth ? (uint32_t)count : TRV_RPC_ABSENT_TEMPLATE);
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE &attr = attrs[i];
        if (attr.type > 0xFFFFFFFFUL)
            return CKR_ATTRIBUTE_TYPE_INVALID;
        nib_buffer_add_uint32(buf, (uint32_t)attr.type);
        if (sent_as_template_buffer(attr, depth)) {
            nib_buffer_add_uint32(buf, TRV_RPC_TEMPLATE_BUFFER);
            CK_ULONG offered = buffer_entries(attr);
            if (entries && entries[i] < offered)
                offered = entries[i];
            CK_RV rv = put_buffers(buf, static_cast<const CK_ATTRIBUTE *>(attr.pValue), offered, depth + 1, nullptr);
            if (rv != CKR_OK)
                return rv;
            continue;
        }
        /* A template's buffer too deep for the wire asks for the length
         * only; the answer says the value cannot be returned. */
        nib_buffer_add_uint32(buf, sent_as_unreturnable(attr, depth) ? 0 : byte_capacity(attr.pValue, attr.ulValueLen));
    }
    return CKR_OK;
}

/* --------------------------------------------------------- mechanisms */

/* A byte array of what `flatten(type, param, len, buf)` appends. */
CK_RV put_flattened(NibBuffer *buf, CK_RV (*flatten)(CK_MECHANISM_TYPE, const void *, CK_ULONG, NibBuffer *),
                    CK_MECHANISM_TYPE type, const void *param, CK_ULONG len)
{
    uint32_t at = buf->length;
    nib_buffer_add_uint32(buf, 0);
    CK_RV rv = flatten(type, param, len, buf);
    if (rv != CKR_OK)
        return rv;
    uint32_t n = buf->length - at - 4;
    if (!fits_wire_length(n))
        return kTooLargeForWire;
    nib_buffer_set_uint32(buf, at, n);
    return CKR_OK;
}

CK_RV put_flattened_parameter(TrvRpcMessage *req, const CK_MECHANISM *mech)
{
    return put_flattened(&req->buffer, trv_mech_param_flatten, mech->mechanism, mech->pParameter,
                         mech->ulParameterLen);
}

} // namespace

uint32_t byte_capacity(const void *buffer, CK_ULONG size)
{
    if (!buffer)
        return 0;
    return size > NIB_BUFFER_MAX_ARRAY ? NIB_BUFFER_MAX_ARRAY : (uint32_t)size;
}

uint32_t ulong_capacity(const void *list, CK_ULONG count)
{
    if (!list)
        return 0;
    return count > kMaxUlongCapacity ? kMaxUlongCapacity : (uint32_t)count;
}

/* ------------------------------------------------------------ writers */

/* Each writer and reader first claims its code at the signature cursor; a
 * mismatch is a fault of the client itself, not of the daemon's answer. */

CK_RV put_ulong(TrvRpcMessage *req, CK_ULONG value)
{
    trv_rpc_message_write_ulong(req, value);
    return CKR_OK;
}

CK_RV put_byte(TrvRpcMessage *req, CK_BYTE value)
{
    TRV_RPC_CLAIM(req, "y");
    nib_buffer_add_byte(&req->buffer, value);
    return CKR_OK;
}

CK_RV put_bytes(TrvRpcMessage *req, const CK_BYTE *data, CK_ULONG len)
{
    if (data && !fits_wire_length(len)) {
        TRV_RPC_CLAIM(req, "ay");
        return kTooLargeForWire;
    }
    trv_rpc_message_write_request_bytes(req, data, len);
    return CKR_OK;
}

CK_RV put_bytes_header(TrvRpcMessage *req, CK_ULONG len)
{
    if (!fits_wire_length(len)) {
        TRV_RPC_CLAIM(req, "ay");
        return kTooLargeForWire;
    }
    trv_rpc_message_write_request_bytes_head(req, len);
    return CKR_OK;
}

CK_RV put_text(TrvRpcMessage *req, const CK_UTF8CHAR *text, CK_ULONG len)
{
    TRV_RPC_CLAIM(req, "z");
    if (text && !fits_wire_length(len))
        return kTooLargeForWire;
    nib_buffer_add_byte_array(&req->buffer, text, (uint32_t)len);
    return CKR_OK;
}

CK_RV put_mechanism(TrvRpcMessage *req, const CK_MECHANISM *mech)
{
    TRV_RPC_CLAIM(req, "M");
    if (!mech)
        return CKR_ARGUMENTS_BAD;
    /* The wire carries a mechanism type in 32 bits. */
    if (mech->mechanism > 0xFFFFFFFFUL)
        return CKR_MECHANISM_INVALID;
    nib_buffer_add_uint32(&req->buffer, (uint32_t)mech->mechanism);
    if (!mech->pParameter) {
        nib_buffer_add_byte_array(&req->buffer, nullptr, 0);
        return CKR_OK;
    }
    if (trv_mech_param_is_flattened(mech->mechanism))
        return put_flattened_parameter(req, mech);
    /* Sent raw, its pointers would be followed by the module in another
     * process. */
    if (trv_mech_param_refused(mech->mechanism))
        return CKR_MECHANISM_PARAM_INVALID;
    if (!fits_wire_length(mech->ulParameterLen))
        return CKR_MECHANISM_PARAM_INVALID;
    nib_buffer_add_byte_array(&req->buffer, static_cast<const unsigned char *>(mech->pParameter),
                              (uint32_t)mech->ulParameterLen);
    return CKR_OK;
}

CK_RV put_template(TrvRpcMessage *req, const CK_ATTRIBUTE *attrs, CK_ULONG count)
{
    CK_RV rv = check_template(attrs, count, 0);
    if (rv != CKR_OK)
        return rv;
    trv_rpc_message_write_attribute_array(req, attrs, count);
    return CKR_OK;
}

CK_RV put_byte_capacity(TrvRpcMessage *req, uint32_t capacity)
{
    TRV_RPC_CLAIM(req, "fy");
    nib_buffer_add_uint32(&req->buffer, capacity);
    return CKR_OK;
}

CK_RV put_message_param(TrvRpcMessage *req, CK_MECHANISM_TYPE mechanism, const void *param, CK_ULONG len,
                        bool *flattened)
{
    *flattened = param && trv_msg_param_is_flattened(mechanism);
    if (!*flattened)
        return put_bytes(req, static_cast<const CK_BYTE *>(param), len);
    TRV_RPC_CLAIM(req, "ay");
    nib_buffer_add_byte(&req->buffer, 1);
    return put_flattened(&req->buffer, trv_msg_param_flatten, mechanism, param, len);
}

CK_RV put_ulong_capacity(TrvRpcMessage *req, uint32_t capacity)
{
    TRV_RPC_CLAIM(req, "fu");
    nib_buffer_add_uint32(&req->buffer, capacity);
    return CKR_OK;
}

CK_RV put_attribute_buffer(TrvRpcMessage *req, const CK_ATTRIBUTE *attrs, CK_ULONG count, const CK_ULONG *entries)
{
    TRV_RPC_CLAIM(req, "fA");
    return put_buffers(&req->buffer, attrs, count, 0, entries);
}

bool is_template_buffer(const CK_ATTRIBUTE &attr)
{
    return sent_as_template_buffer(attr, 0);
}

/* ------------------------------------------------------------ readers */

CK_RV take_ulong(TrvRpcMessage *resp, CK_ULONG *value)
{
    return get_ulong(resp, value) ? CKR_OK : CKR_DEVICE_ERROR;
}

template <typename Record> CK_RV take_record(TrvRpcMessage *resp, Record *info)
{
    Record got;
    memset(&got, 0, sizeof(got));
    if (!trv_rpc_record_fields(got, RecordReader{resp}))
        return CKR_DEVICE_ERROR;
    *info = got;
    return CKR_OK;
}

template CK_RV take_record(TrvRpcMessage *, CK_INFO *);
template CK_RV take_record(TrvRpcMessage *, CK_SLOT_INFO *);
template CK_RV take_record(TrvRpcMessage *, CK_TOKEN_INFO *);
template CK_RV take_record(TrvRpcMessage *, CK_MECHANISM_INFO *);
template CK_RV take_record(TrvRpcMessage *, CK_SESSION_INFO *);

CK_RV take_message_param(TrvRpcMessage *resp, CK_MECHANISM_TYPE mechanism, bool flattened, void *param,
                         CK_ULONG len)
{
    int present;
    uint32_t n;
    if (!trv_rpc_message_read_byte_array_head(resp, &present, &n))
        return CKR_DEVICE_ERROR;
    if (!present)
        return flattened ? CKR_DEVICE_ERROR : CKR_OK;
    const unsigned char *data;
    if (!flattened || !trv_rpc_message_get_bytes(resp, n, &data))
        return CKR_DEVICE_ERROR;
    return trv_msg_param_read_back(mechanism, param, len, data, n);
}

CK_RV take_bytes(TrvRpcMessage *resp, CK_BYTE_PTR buffer, CK_ULONG_PTR len, uint32_t capacity)
{
    int present;
    uint32_t n;
    if (!trv_rpc_message_read_byte_array_head(resp, &present, &n))
        return CKR_DEVICE_ERROR;
    if (present) {
        const unsigned char *data;
        if (n > (buffer ? *len : 0) || !trv_rpc_message_get_bytes(resp, n, &data))
            return CKR_DEVICE_ERROR;
        if (n)
            memcpy(buffer, data, n);
        *len = n;
        return CKR_OK;
    }
    *len = n;
    /* No bytes came for a buffer: the module found it too small, even
     * when it says it needs no more than the buffer holds (softoken leaves
     * the length of a real buffer of 0 bytes at 0). */
    if (!buffer)
        return CKR_OK;
    (void)capacity;
    return CKR_BUFFER_TOO_SMALL;
}

CK_RV take_delivered_bytes(TrvRpcMessage *resp, CK_ULONG_PTR len, uint32_t delivered)
{
    int present;
    uint32_t n;
    /* The receive checked these fields before it placed the bytes; they are
     * read here to keep the message's reading in step. */
    if (!trv_rpc_message_read_byte_array_head(resp, &present, &n) || !present || n != delivered)
        return CKR_DEVICE_ERROR;
    *len = n;
    return CKR_OK;
}

CK_RV take_ulongs(TrvRpcMessage *resp, CK_ULONG_PTR list, CK_ULONG room, CK_ULONG_PTR count,
                  uint32_t capacity)
{
    int present;
    uint32_t n;
    if (!trv_rpc_message_read_ulong_array_head(resp, &present, &n))
        return CKR_DEVICE_ERROR;
    if (!present) {
        *count = n;
        if (!list || (capacity == 0 && n == 0))
            return CKR_OK;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (n > (list ? room : 0))
        return CKR_DEVICE_ERROR;
    /* All values must be there before the first one is stored. */
    if ((uint64_t)n * 8 > trv_rpc_message_remaining(resp))
        return CKR_DEVICE_ERROR;
    for (uint32_t i = 0; i < n; ++i) {
        uint64_t value;
        if (!trv_rpc_message_get_uint64(resp, &value))
            return CKR_DEVICE_ERROR;
        list[i] = (CK_ULONG)value;
    }
    *count = n;
    return CKR_OK;
}

CK_RV take_attributes(TrvRpcMessage *resp, CK_ATTRIBUTE_PTR attrs, CK_ULONG count)
{
    TRV_RPC_CLAIM(resp, "aA");
    std::vector<AttributeAnswer> answers;
    CK_ULONG module_rv;
    if (!read_attribute_answers(resp, attrs, count, 0, &answers) || !get_ulong(resp, &module_rv))
        return CKR_DEVICE_ERROR;
    AnswerFlags flags;
    apply_attribute_answers(attrs, answers, 0, &flags);
    if (module_rv == CKR_OK && flags.unreturnable)
        return CKR_ATTRIBUTE_SENSITIVE;
    if (module_rv == CKR_OK && flags.too_small)
        return CKR_BUFFER_TOO_SMALL;
    return module_rv;
}

} // namespace trv_client
