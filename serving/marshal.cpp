/*
 * Argument marshalling: composite PKCS #11 arguments between the request and
 * response messages and the forms the module's functions take.  Inputs point
 * into the request buffer; output buffers and templates come from the call
 * state's per-request memory and go with it at the next reset.
 */
#include "marshal.h"
#include "mechparam.h"
#include "records.h"

namespace {

bool get_uint32(CallState *cs, uint32_t *value)
{
    return trv_rpc_message_get_uint32(cs->req, value);
}

/* A malformed request: counted as a failed read, as a field that runs past
 * the end is. */
CK_RV malformed(CallState *cs)
{
    cs->req->buffer.fail_count++;
    return CKR_DEVICE_ERROR;
}

/*
 * A template's entries each take at least `entry_bytes` of the request, so a
 * count the remaining bytes cannot hold is refused before its array is
 * allocated: a request of a few bytes must not make the daemon allocate and
 * fill gigabytes only to find the entries missing.  A count whose array
 * would exceed what call_alloc accepts stays a memory failure.
 */
CK_RV check_entry_count(CallState *cs, uint32_t count, size_t entry_bytes)
{
    if ((uint64_t)count * sizeof(CK_ATTRIBUTE) > (uint64_t)INT32_MAX)
        return CKR_DEVICE_MEMORY;
    if ((uint64_t)count * entry_bytes > trv_rpc_message_remaining(cs->req))
        return malformed(cs);
    return CKR_OK;
}

/* "fy" and "fu": the number of elements the client's buffer holds; the
 * module gets a buffer of that many, or null for a length query (0). */
template <typename Element> CK_RV read_output_buffer(CallState *cs, Element **buffer, CK_ULONG *n_buffer)
{
    uint32_t count;
    if (!get_uint32(cs, &count))
        return CKR_DEVICE_ERROR;
    *n_buffer = count;
    *buffer = nullptr;
    if (count == 0)
        return CKR_OK;
    *buffer = static_cast<Element *>(call_alloc_array(cs, count, sizeof(Element)));
    return *buffer ? CKR_OK : CKR_DEVICE_MEMORY;
}

/* A template's count and the array for its entries ("fA", "aA").  A
 * call's own template (`depth` 0) may be absent: no array, a count of 0. */
CK_RV read_template_count(CallState *cs, int depth, size_t entry_bytes, CK_ATTRIBUTE_PTR *attrs, uint32_t *count)
{
    if (!get_uint32(cs, count))
        return CKR_DEVICE_ERROR;
    if (depth == 0 && *count == TRV_RPC_ABSENT_TEMPLATE) {
        *count = 0;
        *attrs = nullptr;
        return CKR_OK;
    }
    if (CK_RV rv = check_entry_count(cs, *count, entry_bytes))
        return rv;
    *attrs = static_cast<CK_ATTRIBUTE_PTR>(call_alloc_array(cs, *count, sizeof(CK_ATTRIBUTE)));
    return *attrs ? CKR_OK : CKR_DEVICE_MEMORY;
}

void *alloc_for_param(void *ctx, size_t size)
{
    return size > INT32_MAX ? nullptr : call_alloc(static_cast<CallState *>(ctx), (int)size);
}

} // namespace

CK_RV proto_read_byte_array(CallState *cs, CK_BYTE_PTR *buffer, CK_ULONG *n_buffer)
{
    TRV_ASSERT(cs);
    TRV_ASSERT(buffer);
    TRV_ASSERT(n_buffer);
    const unsigned char *data;
    uint32_t n;
    if (!trv_rpc_message_read_request_bytes(cs->req, &data, &n))
        return CKR_DEVICE_ERROR;
    *buffer = const_cast<CK_BYTE_PTR>(data);
    *n_buffer = n;
    return CKR_OK;
}

CK_RV proto_read_byte_buffer(CallState *cs, CK_BYTE_PTR *buffer, CK_ULONG *n_buffer)
{
    TRV_ASSERT(cs);
    TRV_ASSERT(buffer);
    TRV_ASSERT(n_buffer);
    TRV_RPC_CLAIM(cs->req, "fy");
    /* A real buffer of 0 bytes, from a client that said it sends them. */
    uint32_t size;
    if ((cs->features & TRV_RPC_FEATURE_EMPTY_BUFFERS) &&
        nib_buffer_get_uint32(&cs->req->buffer, cs->req->read_offset, nullptr, &size) &&
        size == TRV_RPC_EMPTY_BUFFER) {
        cs->req->read_offset += 4;
        *n_buffer = 0;
        *buffer = static_cast<CK_BYTE_PTR>(call_alloc(cs, 1));
        return *buffer ? CKR_OK : CKR_DEVICE_MEMORY;
    }
    return read_output_buffer(cs, buffer, n_buffer);
}

CK_RV proto_read_ulong_buffer(CallState *cs, CK_ULONG_PTR *buffer, CK_ULONG *n_buffer)
{
    TRV_ASSERT(cs);
    TRV_ASSERT(buffer);
    TRV_ASSERT(n_buffer);
    TRV_RPC_CLAIM(cs->req, "fu");
    return read_output_buffer(cs, buffer, n_buffer);
}

namespace {

/* The entries of a "fA" template, `depth` templates below the call's. */
CK_RV read_buffers(CallState *cs, int depth, CK_ATTRIBUTE_PTR *result, TrvGivenBuffer **given_out,
                   uint32_t *n_result)
{
    uint32_t count;
    CK_ATTRIBUTE_PTR attrs;
    /* each entry: type and buffer length */
    if (CK_RV rv = read_template_count(cs, depth, 8, &attrs, &count))
        return rv;
    TrvGivenBuffer *given = nullptr;
    if (attrs) {
        given = static_cast<TrvGivenBuffer *>(call_alloc_array(cs, count, sizeof(TrvGivenBuffer)));
        if (!given)
            return CKR_DEVICE_MEMORY;
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t type, length;
        if (!get_uint32(cs, &type) || !get_uint32(cs, &length))
            return CKR_DEVICE_ERROR;
        attrs[i].type = type;
        attrs[i].pValue = nullptr;
        attrs[i].ulValueLen = 0;
        given[i] = TrvGivenBuffer{nullptr, 0, nullptr, 0, false};
        if (trv_rpc_is_template_attribute(type)) {
            if (length == TRV_RPC_TEMPLATE_BUFFER) {
                if (depth >= TRV_RPC_TEMPLATE_DEPTH)
                    return CKR_ATTRIBUTE_VALUE_INVALID;
                CK_ATTRIBUTE_PTR inner;
                TrvGivenBuffer *inner_given;
                uint32_t n;
                if (CK_RV rv = read_buffers(cs, depth + 1, &inner, &inner_given, &n))
                    return rv;
                attrs[i].pValue = inner;
                attrs[i].ulValueLen = (CK_ULONG)n * sizeof(CK_ATTRIBUTE);
                given[i] = TrvGivenBuffer{inner, attrs[i].ulValueLen, inner_given, n, false};
            } else {
                /* A plain buffer for a template would carry the module's
                 * pointers: only the length is asked, and the answer says
                 * the value cannot be returned. */
                given[i].unreturnable = length != 0;
            }
            continue;
        }
        if (length == 0)
            continue;
        attrs[i].pValue = call_alloc_array(cs, length, 1);
        if (!attrs[i].pValue)
            return CKR_DEVICE_MEMORY;
        attrs[i].ulValueLen = length;
        given[i].value = attrs[i].pValue;
        given[i].capacity = length;
    }
    *result = attrs;
    *given_out = given;
    *n_result = count;
    return CKR_OK;
}

CK_RV read_template(CallState *cs, int depth, CK_ATTRIBUTE_PTR *result, uint32_t *n_result);

/* A template-valued attribute in its flattened form: the array of its
 * entries rebuilt in per-request memory, their values in place. */
CK_RV read_template_value(CallState *cs, int depth, const TrvRpcAttributeHead &head, CK_ATTRIBUTE &attr)
{
    uint32_t end = cs->req->read_offset + head.data_len;
    CK_ATTRIBUTE_PTR inner;
    uint32_t count;
    if (CK_RV rv = read_template(cs, depth + 1, &inner, &count))
        return rv;
    if (cs->req->read_offset != end)
        return malformed(cs);
    attr.pValue = inner;
    attr.ulValueLen = (CK_ULONG)count * sizeof(CK_ATTRIBUTE);
    return CKR_OK;
}

/* The entries of an "aA" template, `depth` templates below the call's. */
CK_RV read_template(CallState *cs, int depth, CK_ATTRIBUTE_PTR *result, uint32_t *n_result)
{
    uint32_t count;
    CK_ATTRIBUTE_PTR attrs;
    /* each entry at least: type and validity byte */
    if (CK_RV rv = read_template_count(cs, depth, 5, &attrs, &count))
        return rv;
    for (uint32_t i = 0; i < count; ++i) {
        TrvRpcAttributeHead head;
        if (!trv_rpc_message_get_attribute(cs->req, depth, &head))
            return CKR_DEVICE_ERROR;
        CK_ATTRIBUTE &attr = attrs[i];
        attr.type = head.type;
        attr.pValue = const_cast<unsigned char *>(head.data);
        switch (head.form) {
        case TRV_RPC_FORM_ABSENT:
            attr.ulValueLen = (CK_ULONG)-1;
            break;
        case TRV_RPC_FORM_COUNT:
            attr.ulValueLen = (CK_ULONG)head.length * sizeof(CK_ATTRIBUTE);
            break;
        case TRV_RPC_FORM_ENTRIES:
            if (CK_RV rv = read_template_value(cs, depth, head, attr))
                return rv;
            break;
        case TRV_RPC_FORM_VALUE:
            /* Raw bytes for a template would be pointers of the sender's
             * process; they are never handed to the module. */
            if (trv_rpc_is_template_attribute(head.type))
                return CKR_ATTRIBUTE_VALUE_INVALID;
            attr.ulValueLen = trv_rpc_narrow_ulong_value(head.type, static_cast<unsigned char *>(attr.pValue),
                                                         head.length);
            break;
        }
    }
    *result = attrs;
    *n_result = count;
    return CKR_OK;
}

/*
 * Makes the module's answer safe to send: every value pointer is the
 * buffer given for it again (the module's own pointers are never
 * followed), and only when the length fits that buffer and the attribute
 * is still of the kind the buffer was given for.  The result is the code
 * the answer carries.
 */
CK_RV settle_answer(CK_ATTRIBUTE_PTR attrs, CK_ULONG count, const TrvGivenBuffer *given, CK_RV ret)
{
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE &attr = attrs[i];
        const TrvGivenBuffer &g = given[i];
        if (g.unreturnable) {
            attr.pValue = nullptr;
            attr.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            if (ret == CKR_OK)
                ret = CKR_ATTRIBUTE_SENSITIVE;
            continue;
        }
        bool template_given = g.inner != nullptr;
        bool usable = g.value && attr.ulValueLen != CK_UNAVAILABLE_INFORMATION && attr.ulValueLen <= g.capacity &&
                      template_given == (trv_rpc_is_template_attribute(attr.type) != 0);
        attr.pValue = usable ? g.value : nullptr;
        if (usable && template_given)
            ret = settle_answer(static_cast<CK_ATTRIBUTE_PTR>(g.value), attr.ulValueLen / sizeof(CK_ATTRIBUTE),
                                g.inner, ret);
    }
    return ret;
}

} // namespace

CK_RV proto_read_attribute_buffers(CallState *cs, CK_ATTRIBUTE_PTR *result, CK_ULONG *n_result,
                                   const TrvGivenBuffer **given)
{
    TRV_ASSERT(cs);
    TRV_ASSERT(result);
    TRV_ASSERT(n_result);
    TRV_ASSERT(given);
    TRV_RPC_CLAIM(cs->req, "fA");

    CK_ATTRIBUTE_PTR attrs;
    TrvGivenBuffer *offered;
    uint32_t count;
    if (CK_RV rv = read_buffers(cs, 0, &attrs, &offered, &count))
        return rv;
    *result = attrs;
    *n_result = count;
    *given = offered;
    return CKR_OK;
}

CK_RV proto_read_attribute_buffer(CallState *cs, CK_ATTRIBUTE_PTR *result, CK_ULONG *n_result)
{
    const TrvGivenBuffer *given;
    return proto_read_attribute_buffers(cs, result, n_result, &given);
}

CK_RV proto_read_attribute_array(CallState *cs, CK_ATTRIBUTE_PTR *result, CK_ULONG *n_result)
{
    TRV_ASSERT(cs);
    TRV_ASSERT(result);
    TRV_ASSERT(n_result);
    TRV_RPC_CLAIM(cs->req, "aA");

    CK_ATTRIBUTE_PTR attrs;
    uint32_t count;
    if (CK_RV rv = read_template(cs, 0, &attrs, &count))
        return rv;
    *result = attrs;
    *n_result = count;
    return CKR_OK;
}

CK_RV proto_read_null_string(CallState *cs, CK_UTF8CHAR_PTR *val)
{
    TRV_ASSERT(cs);
    TRV_ASSERT(val);
    TRV_RPC_CLAIM(cs->req, "z");

    const unsigned char *data;
    uint32_t n;
    if (!trv_rpc_message_get_byte_array(cs->req, &data, &n))
        return CKR_DEVICE_ERROR;
    CK_UTF8CHAR_PTR copy = static_cast<CK_UTF8CHAR_PTR>(call_alloc_array(cs, (uint64_t)n + 1, 1));
    if (!copy)
        return CKR_DEVICE_MEMORY;
    if (n)
        memcpy(copy, data, n);
    copy[n] = '\0';
    *val = copy;
    return CKR_OK;
}

CK_RV proto_read_mechanism(CallState *cs, CK_MECHANISM_PTR mech)
{
    TRV_ASSERT(cs);
    TRV_ASSERT(mech);
    TRV_RPC_CLAIM(cs->req, "M");

    uint32_t type;
    const unsigned char *data;
    uint32_t n;
    if (!get_uint32(cs, &type) || !trv_rpc_message_get_byte_array(cs->req, &data, &n))
        return CKR_DEVICE_ERROR;
    mech->mechanism = type;
    mech->pParameter = const_cast<unsigned char *>(data);
    mech->ulParameterLen = n;
    /* Parameters whose structure holds pointers arrive flattened and are
     * rebuilt here, their pointers into the request; an absent parameter
     * stays absent. */
    if (data && trv_mech_param_is_flattened(type))
        return trv_mech_param_unflatten(type, data, n, alloc_for_param, cs, &mech->pParameter,
                                        &mech->ulParameterLen);
    /* The standard mechanisms whose parameter structure holds pointers but
     * has no flattened form: their bytes would be addresses a client chose. */
    if (data && trv_mech_param_refused(type))
        return CKR_MECHANISM_PARAM_INVALID;
    return CKR_OK;
}

CK_RV proto_write_byte_array(CallState *cs, CK_BYTE_PTR array, CK_ULONG len, CK_RV ret)
{
    TRV_ASSERT(cs);
    if (ret == CKR_BUFFER_TOO_SMALL) {
        array = nullptr;
        ret = CKR_OK;
    }
    if (ret != CKR_OK)
        return ret;
    return trv_rpc_message_write_byte_array(cs->resp, array, len) ? CKR_OK : CKR_DEVICE_MEMORY;
}

CK_RV proto_write_ulong_array(CallState *cs, CK_ULONG_PTR array, CK_ULONG len, CK_RV ret)
{
    TRV_ASSERT(cs);
    if (ret == CKR_BUFFER_TOO_SMALL) {
        array = nullptr;
        ret = CKR_OK;
    }
    if (ret != CKR_OK)
        return ret;
    return trv_rpc_message_write_ulong_array(cs->resp, array, len) ? CKR_OK : CKR_DEVICE_MEMORY;
}

CK_RV proto_write_attribute_answer(CallState *cs, CK_ATTRIBUTE_PTR attrs, CK_ULONG count,
                                   const TrvGivenBuffer *given, CK_RV ret)
{
    TRV_ASSERT(cs);
    TRV_ASSERT(!count || given);
    switch (ret) {
    case CKR_OK:
    case CKR_ATTRIBUTE_SENSITIVE:
    case CKR_ATTRIBUTE_TYPE_INVALID:
    case CKR_BUFFER_TOO_SMALL:
        ret = settle_answer(attrs, count, given, ret);
        break;
    default:
        break;
    }
    return proto_write_attribute_array(cs, attrs, count, ret);
}

CK_RV proto_write_attribute_array(CallState *cs, CK_ATTRIBUTE_PTR array, CK_ULONG len, CK_RV ret)
{
    TRV_ASSERT(cs);
    switch (ret) {
    case CKR_OK:
    case CKR_ATTRIBUTE_SENSITIVE:
    case CKR_ATTRIBUTE_TYPE_INVALID:
    case CKR_BUFFER_TOO_SMALL:
        break;
    default:
        return ret;
    }
    if (!trv_rpc_message_write_attribute_array(cs->resp, array, len) || !trv_rpc_message_write_ulong(cs->resp, ret))
        return CKR_DEVICE_MEMORY;
    return CKR_OK;
}

namespace {

/* Writes a record's fields into the response; the first write that fails
 * ends it. */
struct RecordWriter {
    TrvRpcMessage *m;
    bool version(const CK_VERSION &v) { return trv_rpc_message_write_version(m, &v); }
    template <size_t N> bool text(const CK_UTF8CHAR (&field)[N]) { return trv_rpc_message_write_space_string(m, field, N); }
    bool ulong(CK_ULONG value) { return trv_rpc_message_write_ulong(m, value); }
};

template <typename Record> CK_RV write_record(CallState *cs, const Record *info)
{
    TRV_ASSERT(cs);
    TRV_ASSERT(info);
    return trv_rpc_record_fields(*info, RecordWriter{cs->resp}) ? CKR_OK : CKR_DEVICE_MEMORY;
}

} // namespace

CK_RV proto_write_info(CallState *cs, CK_INFO_PTR info)
{
    return write_record(cs, info);
}

CK_RV proto_write_slot_info(CallState *cs, CK_SLOT_INFO_PTR info)
{
    return write_record(cs, info);
}

CK_RV proto_write_token_info(CallState *cs, CK_TOKEN_INFO_PTR info)
{
    return write_record(cs, info);
}

CK_RV proto_write_mechanism_info(CallState *cs, CK_MECHANISM_INFO_PTR info)
{
    return write_record(cs, info);
}

CK_RV proto_write_session_info(CallState *cs, CK_SESSION_INFO_PTR info)
{
    return write_record(cs, info);
}
