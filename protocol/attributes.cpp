/* The rules for attribute values that both sides apply: which attributes
 * hold templates and how many entries a value holds (the flattened form
 * itself is the codec's, message.cpp), and the width of CK_ULONG
 * values between hosts of different CK_ULONG widths, and which attributes
 * hold a single CK_ULONG. */
#include "trv-rpc.h"

#include <string.h>

int trv_rpc_is_template_attribute(CK_ATTRIBUTE_TYPE type)
{
    return type == CKA_WRAP_TEMPLATE || type == CKA_UNWRAP_TEMPLATE || type == CKA_DERIVE_TEMPLATE;
}

CK_ULONG trv_rpc_template_entries(CK_ULONG value_len)
{
    return value_len / sizeof(CK_ATTRIBUTE) + (value_len % sizeof(CK_ATTRIBUTE) ? 1 : 0);
}

CK_ULONG trv_rpc_narrow_ulong_value(CK_ATTRIBUTE_TYPE type, unsigned char *data, CK_ULONG len)
{
    if (!data || len != 8 || sizeof(CK_ULONG) >= 8 || !trv_rpc_has_ulong_parameter(type))
        return len;
    /* A 64-bit client's CK_ULONG, in this host's byte order. */
    uint64_t wide;
    memcpy(&wide, data, 8);
    CK_ULONG narrow = (CK_ULONG)wide;
    memcpy(data, &narrow, sizeof(narrow));
    return sizeof(CK_ULONG);
}

int trv_rpc_ulong_value_needs_widening(CK_ATTRIBUTE_TYPE type, const unsigned char *data, uint32_t len,
                                       CK_ULONG room)
{
    return sizeof(CK_ULONG) == 8 && data && len == 4 && room >= sizeof(CK_ULONG) &&
           trv_rpc_has_ulong_parameter(type);
}

void trv_rpc_widen_ulong_value(const unsigned char *data, void *out)
{
    uint32_t narrow;
    memcpy(&narrow, data, 4);
    CK_ULONG wide = narrow;
    memcpy(out, &wide, sizeof(wide));
}

int trv_rpc_has_ulong_parameter(CK_ATTRIBUTE_TYPE type)
{
    switch (type) {
    case CKA_CLASS:
    case CKA_CERTIFICATE_TYPE:
    case CKA_KEY_TYPE:
    case CKA_HW_FEATURE_TYPE:
        return 1;
    default:
        return 0;
    }
}

int trv_rpc_has_bad_sized_ulong_parameter(const CK_ATTRIBUTE *attr)
{
    if (!attr->pValue)
        return 0;
    if (attr->ulValueLen != 8)
        return 0;
    if (sizeof(CK_ULONG) == 8)
        return 0;
    return trv_rpc_has_ulong_parameter(attr->type);
}
