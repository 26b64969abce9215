#include "client-marshal.h"

#include "trv-rpc-mechparam.h"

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

/* Each writer and reader first claims its code at the signature cursor; a
 * mismatch is a fault of the client itself, not of the daemon's answer. */
void claim(TrvRpcMessage *msg, const char *code)
{
    TRV_ASSERT_TEXT(!msg->signature || trv_rpc_message_verify_part(msg, code), "client code order");
}

bool fits_wire_length(CK_ULONG n)
{
    return n <= NIB_BUFFER_MAX_ARRAY;
}

/* ------------------------------------------------------------ reading */

bool get_u32(TrvRpcMessage *resp, uint32_t *value)
{
    return nib_buffer_get_uint32(&resp->buffer, resp->read_offset, &resp->read_offset, value);
}

bool get_byte(TrvRpcMessage *resp, unsigned char *value)
{
    return nib_buffer_get_byte(&resp->buffer, resp->read_offset, &resp->read_offset, value);
}

bool get_u64(TrvRpcMessage *resp, uint64_t *value)
{
    return nib_buffer_get_uint64(&resp->buffer, resp->read_offset, &resp->read_offset, value);
}

/* A byte array in place; `data` is null for the absent form. */
bool get_array(TrvRpcMessage *resp, const unsigned char **data, uint32_t *n)
{
    return nib_buffer_get_byte_array(&resp->buffer, resp->read_offset, &resp->read_offset, data, n);
}

bool get_version(TrvRpcMessage *resp, CK_VERSION *version)
{
    claim(resp, "v");
    return get_byte(resp, &version->major) && get_byte(resp, &version->minor);
}

/* A fixed-width, space-padded field: exactly `width` bytes or the answer
 * is not one of the daemon's. */
bool get_space_string(TrvRpcMessage *resp, CK_UTF8CHAR *field, size_t width)
{
    claim(resp, "s");
    const unsigned char *data;
    uint32_t n;
    if (!get_array(resp, &data, &n) || !data || n != width)
        return false;
    memcpy(field, data, width);
    return true;
}

bool get_ulong(TrvRpcMessage *resp, CK_ULONG *value)
{
    return trv_rpc_message_read_ulong(resp, value) != 0;
}

/* One attribute of a C_GetAttributeValue answer, as read before anything
 * reaches the application's template. */
struct AttributeAnswer {
    bool valid;
    uint32_t len;
    const unsigned char *data;
};

/* A CK_ULONG-valued attribute from a daemon whose CK_ULONG is 32 bits wide
 * comes as 4 bytes; the application's CK_ULONG may be 8. */
bool needs_widening(const CK_ATTRIBUTE &attr, const AttributeAnswer &answer)
{
    return sizeof(CK_ULONG) == 8 && answer.data && answer.len == 4 && attr.pValue &&
           attr.ulValueLen >= sizeof(CK_ULONG) && trv_rpc_has_ulong_parameter(attr.type);
}

bool read_attribute_answers(TrvRpcMessage *resp, const CK_ATTRIBUTE *attrs, CK_ULONG count,
                            std::vector<AttributeAnswer> *answers)
{
    claim(resp, "aA");
    uint32_t n;
    if (!get_u32(resp, &n) || n != count)
        return false;
    answers->resize(n);
    for (uint32_t i = 0; i < n; ++i) {
        const CK_ATTRIBUTE &attr = attrs[i];
        AttributeAnswer &answer = (*answers)[i];
        uint32_t type;
        unsigned char valid;
        if (!get_u32(resp, &type) || type != attr.type || !get_byte(resp, &valid))
            return false;
        answer = {valid != 0, 0, nullptr};
        if (!answer.valid)
            continue;
        uint32_t data_len;
        if (!get_u32(resp, &answer.len) || !get_array(resp, &answer.data, &data_len))
            return false;
        if (!answer.data)
            continue;
        /* Data is only ever sent into a buffer the application gave, and
         * never more of it than that buffer holds. */
        if (data_len != answer.len || !attr.pValue)
            return false;
        if (answer.len > attr.ulValueLen && !needs_widening(attr, answer))
            return false;
    }
    return true;
}

/* Applies one checked answer; true when the value did not fit the
 * application's buffer. */
bool apply_attribute_answer(CK_ATTRIBUTE &attr, const AttributeAnswer &answer)
{
    if (!answer.valid) {
        attr.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return false;
    }
    if (answer.data) {
        if (needs_widening(attr, answer)) {
            uint32_t narrow;
            memcpy(&narrow, answer.data, 4);
            CK_ULONG wide = narrow;
            memcpy(attr.pValue, &wide, sizeof(wide));
            attr.ulValueLen = sizeof(wide);
        } else {
            if (answer.len)
                memcpy(attr.pValue, answer.data, answer.len);
            attr.ulValueLen = answer.len;
        }
        return false;
    }
    /* A length without data: the answer to a length query, or the length
     * a value needs that did not fit the buffer sent. */
    if (!attr.pValue || (answer.len == 0 && attr.ulValueLen == 0)) {
        attr.ulValueLen = answer.len;
        return false;
    }
    attr.ulValueLen = CK_UNAVAILABLE_INFORMATION;
    return true;
}

/* --------------------------------------------------------- mechanisms */

CK_RV put_flattened_parameter(TrvRpcMessage *req, const CK_MECHANISM *mech)
{
    NibBuffer *buf = &req->buffer;
    uint32_t at = buf->length;
    nib_buffer_add_uint32(buf, 0);
    CK_RV rv = trv_mech_param_flatten(mech->mechanism, mech->pParameter, mech->ulParameterLen, buf);
    if (rv != CKR_OK)
        return rv;
    uint32_t n = buf->length - at - 4;
    if (!fits_wire_length(n))
        return kTooLargeForWire;
    nib_buffer_set_uint32(buf, at, n);
    return CKR_OK;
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

bool is_nested_template(CK_ATTRIBUTE_TYPE type)
{
    return type == CKA_WRAP_TEMPLATE || type == CKA_UNWRAP_TEMPLATE || type == CKA_DERIVE_TEMPLATE;
}

/* ------------------------------------------------------------ writers */

CK_RV put_ulong(TrvRpcMessage *req, CK_ULONG value)
{
    trv_rpc_message_write_ulong(req, value);
    return CKR_OK;
}

CK_RV put_byte(TrvRpcMessage *req, CK_BYTE value)
{
    claim(req, "y");
    nib_buffer_add_byte(&req->buffer, value);
    return CKR_OK;
}

CK_RV put_bytes(TrvRpcMessage *req, const CK_BYTE *data, CK_ULONG len)
{
    claim(req, "ay");
    if (!data) {
        nib_buffer_add_byte(&req->buffer, 0);
        return CKR_OK;
    }
    if (!fits_wire_length(len))
        return kTooLargeForWire;
    nib_buffer_add_byte(&req->buffer, 1);
    nib_buffer_add_byte_array(&req->buffer, data, (uint32_t)len);
    return CKR_OK;
}

CK_RV put_bytes_header(TrvRpcMessage *req, CK_ULONG len)
{
    claim(req, "ay");
    if (!fits_wire_length(len))
        return kTooLargeForWire;
    nib_buffer_add_byte(&req->buffer, 1);
    nib_buffer_add_uint32(&req->buffer, (uint32_t)len);
    return CKR_OK;
}

CK_RV put_text(TrvRpcMessage *req, const CK_UTF8CHAR *text, CK_ULONG len)
{
    claim(req, "z");
    if (text && !fits_wire_length(len))
        return kTooLargeForWire;
    nib_buffer_add_byte_array(&req->buffer, text, (uint32_t)len);
    return CKR_OK;
}

CK_RV put_mechanism(TrvRpcMessage *req, const CK_MECHANISM *mech)
{
    claim(req, "M");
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
    if (count && !attrs)
        return CKR_ARGUMENTS_BAD;
    if (count > 0xFFFFFFFFUL)
        return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE &attr = attrs[i];
        if (attr.type > 0xFFFFFFFFUL)
            return CKR_ATTRIBUTE_TYPE_INVALID;
        if (is_nested_template(attr.type))
            return CKR_ATTRIBUTE_VALUE_INVALID;
        if (attr.ulValueLen != CK_UNAVAILABLE_INFORMATION && !fits_wire_length(attr.ulValueLen))
            return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    trv_rpc_message_write_attribute_array(req, attrs, count);
    return CKR_OK;
}

CK_RV put_byte_capacity(TrvRpcMessage *req, uint32_t capacity)
{
    claim(req, "fy");
    nib_buffer_add_uint32(&req->buffer, capacity);
    return CKR_OK;
}

CK_RV put_ulong_capacity(TrvRpcMessage *req, uint32_t capacity)
{
    claim(req, "fu");
    nib_buffer_add_uint32(&req->buffer, capacity);
    return CKR_OK;
}

CK_RV put_attribute_buffer(TrvRpcMessage *req, const CK_ATTRIBUTE *attrs, CK_ULONG count)
{
    claim(req, "fA");
    if (count && !attrs)
        return CKR_ARGUMENTS_BAD;
    if (count > 0xFFFFFFFFUL)
        return CKR_ARGUMENTS_BAD;
    nib_buffer_add_uint32(&req->buffer, (uint32_t)count);
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE &attr = attrs[i];
        if (attr.type > 0xFFFFFFFFUL)
            return CKR_ATTRIBUTE_TYPE_INVALID;
        /* A length query of a nested template is harmless; a buffer for
         * one would make the module write through the pointers inside it. */
        if (is_nested_template(attr.type) && attr.pValue)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        nib_buffer_add_uint32(&req->buffer, (uint32_t)attr.type);
        nib_buffer_add_uint32(&req->buffer, byte_capacity(attr.pValue, attr.ulValueLen));
    }
    return CKR_OK;
}

/* ------------------------------------------------------------ readers */

CK_RV take_ulong(TrvRpcMessage *resp, CK_ULONG *value)
{
    return get_ulong(resp, value) ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV take_info(TrvRpcMessage *resp, CK_INFO *info)
{
    CK_INFO got;
    memset(&got, 0, sizeof(got));
    bool ok = get_version(resp, &got.cryptokiVersion) &&
              get_space_string(resp, got.manufacturerID, sizeof(got.manufacturerID)) &&
              get_ulong(resp, &got.flags) &&
              get_space_string(resp, got.libraryDescription, sizeof(got.libraryDescription)) &&
              get_version(resp, &got.libraryVersion);
    if (!ok)
        return CKR_DEVICE_ERROR;
    *info = got;
    return CKR_OK;
}

CK_RV take_slot_info(TrvRpcMessage *resp, CK_SLOT_INFO *info)
{
    CK_SLOT_INFO got;
    memset(&got, 0, sizeof(got));
    bool ok = get_space_string(resp, got.slotDescription, sizeof(got.slotDescription)) &&
              get_space_string(resp, got.manufacturerID, sizeof(got.manufacturerID)) &&
              get_ulong(resp, &got.flags) && get_version(resp, &got.hardwareVersion) &&
              get_version(resp, &got.firmwareVersion);
    if (!ok)
        return CKR_DEVICE_ERROR;
    *info = got;
    return CKR_OK;
}

CK_RV take_token_info(TrvRpcMessage *resp, CK_TOKEN_INFO *info)
{
    CK_TOKEN_INFO got;
    memset(&got, 0, sizeof(got));
    bool ok = get_space_string(resp, got.label, sizeof(got.label)) &&
              get_space_string(resp, got.manufacturerID, sizeof(got.manufacturerID)) &&
              get_space_string(resp, got.model, sizeof(got.model)) &&
              get_space_string(resp, got.serialNumber, sizeof(got.serialNumber));
    CK_ULONG *counts[] = {&got.flags,
                          &got.ulMaxSessionCount,
                          &got.ulSessionCount,
                          &got.ulMaxRwSessionCount,
                          &got.ulRwSessionCount,
                          &got.ulMaxPinLen,
                          &got.ulMinPinLen,
                          &got.ulTotalPublicMemory,
                          &got.ulFreePublicMemory,
                          &got.ulTotalPrivateMemory,
                          &got.ulFreePrivateMemory};
    for (CK_ULONG *field : counts)
        ok = ok && get_ulong(resp, field);
    ok = ok && get_version(resp, &got.hardwareVersion) && get_version(resp, &got.firmwareVersion) &&
         get_space_string(resp, got.utcTime, sizeof(got.utcTime));
    if (!ok)
        return CKR_DEVICE_ERROR;
    *info = got;
    return CKR_OK;
}

CK_RV take_mechanism_info(TrvRpcMessage *resp, CK_MECHANISM_INFO *info)
{
    CK_MECHANISM_INFO got;
    if (!get_ulong(resp, &got.ulMinKeySize) || !get_ulong(resp, &got.ulMaxKeySize) ||
        !get_ulong(resp, &got.flags))
        return CKR_DEVICE_ERROR;
    *info = got;
    return CKR_OK;
}

CK_RV take_session_info(TrvRpcMessage *resp, CK_SESSION_INFO *info)
{
    CK_SESSION_INFO got;
    if (!get_ulong(resp, &got.slotID) || !get_ulong(resp, &got.state) || !get_ulong(resp, &got.flags) ||
        !get_ulong(resp, &got.ulDeviceError))
        return CKR_DEVICE_ERROR;
    *info = got;
    return CKR_OK;
}

CK_RV take_bytes(TrvRpcMessage *resp, CK_BYTE_PTR buffer, CK_ULONG_PTR len, uint32_t capacity)
{
    claim(resp, "ay");
    unsigned char has_data;
    if (!get_byte(resp, &has_data))
        return CKR_DEVICE_ERROR;
    if (has_data) {
        const unsigned char *data;
        uint32_t n;
        if (!get_array(resp, &data, &n) || !data)
            return CKR_DEVICE_ERROR;
        if (n > (buffer ? *len : 0))
            return CKR_DEVICE_ERROR;
        if (n)
            memcpy(buffer, data, n);
        *len = n;
        return CKR_OK;
    }
    uint32_t needed;
    if (!get_u32(resp, &needed))
        return CKR_DEVICE_ERROR;
    *len = needed;
    if (!buffer || (capacity == 0 && needed == 0))
        return CKR_OK;
    return CKR_BUFFER_TOO_SMALL;
}

CK_RV take_delivered_bytes(TrvRpcMessage *resp, CK_ULONG_PTR len, uint32_t delivered)
{
    claim(resp, "ay");
    unsigned char has_data;
    uint32_t n;
    /* The receive checked these fields before it placed the bytes; they are
     * read here to keep the message's reading in step. */
    if (!get_byte(resp, &has_data) || !has_data || !get_u32(resp, &n) || n != delivered)
        return CKR_DEVICE_ERROR;
    *len = n;
    return CKR_OK;
}

CK_RV take_ulongs(TrvRpcMessage *resp, CK_ULONG_PTR list, CK_ULONG room, CK_ULONG_PTR count,
                  uint32_t capacity)
{
    claim(resp, "au");
    unsigned char has_data;
    uint32_t n;
    if (!get_byte(resp, &has_data) || !get_u32(resp, &n))
        return CKR_DEVICE_ERROR;
    if (!has_data) {
        *count = n;
        if (!list || (capacity == 0 && n == 0))
            return CKR_OK;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (n > (list ? room : 0))
        return CKR_DEVICE_ERROR;
    /* All values must be there before the first one is stored. */
    uint32_t start = resp->read_offset;
    if ((uint64_t)resp->buffer.length < (uint64_t)start + (uint64_t)n * 8)
        return CKR_DEVICE_ERROR;
    for (uint32_t i = 0; i < n; ++i) {
        uint64_t value;
        if (!get_u64(resp, &value))
            return CKR_DEVICE_ERROR;
        list[i] = (CK_ULONG)value;
    }
    *count = n;
    return CKR_OK;
}

CK_RV take_attributes(TrvRpcMessage *resp, CK_ATTRIBUTE_PTR attrs, CK_ULONG count)
{
    std::vector<AttributeAnswer> answers;
    CK_ULONG module_rv;
    if (!read_attribute_answers(resp, attrs, count, &answers) || !get_ulong(resp, &module_rv))
        return CKR_DEVICE_ERROR;
    bool too_small = false;
    for (CK_ULONG i = 0; i < count; ++i)
        too_small = apply_attribute_answer(attrs[i], answers[i]) || too_small;
    if (too_small && module_rv == CKR_OK)
        return CKR_BUFFER_TOO_SMALL;
    return module_rv;
}

} // namespace trv_client
