/* Which attributes hold templates, and how many entries a value holds; the
 * flattened form itself is written by the codec (trv-rpc-message.cpp). */
#include "trv-rpc.h"

int trv_rpc_is_template_attribute(CK_ATTRIBUTE_TYPE type)
{
    return type == CKA_WRAP_TEMPLATE || type == CKA_UNWRAP_TEMPLATE || type == CKA_DERIVE_TEMPLATE;
}

CK_ULONG trv_rpc_template_entries(CK_ULONG value_len)
{
    return value_len / sizeof(CK_ATTRIBUTE) + (value_len % sizeof(CK_ATTRIBUTE) ? 1 : 0);
}
