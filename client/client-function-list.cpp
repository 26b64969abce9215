/*
 * The module's identity: its function list, version 2.40 with every entry
 * set and handed out before C_Initialize as PKCS #11 loaders expect, and
 * the library information C_GetInfo reports.
 */
#include "client-entry.h"

namespace {

CK_FUNCTION_LIST make_function_list()
{
    CK_FUNCTION_LIST list;
    memset(&list, 0, sizeof(list));
    list.version.major = 2;
    list.version.minor = 40;
    /* Every carried function is an entry point of the client's own;
     * C_GetFunctionList is the one that is not carried. */
#define TRV_ENTRY(name) list.name = name;
    TRV_RPC_FUNCTIONS(TRV_ENTRY)
#undef TRV_ENTRY
    list.C_GetFunctionList = C_GetFunctionList;
    return list;
}

CK_FUNCTION_LIST function_list = make_function_list();

} // namespace

TRV_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
{
    if (!ppFunctionList)
        return CKR_ARGUMENTS_BAD;
    *ppFunctionList = &function_list;
    return CKR_OK;
}

/*
 * The library information is the client's own, not the served module's:
 * software that loads several modules tells them apart by it (GnuTLS skips
 * a module whose CK_INFO equals one it already has), and the client is a
 * library of its own beside the served module on the same host.  The slot,
 * token and mechanism information stay the served module's, unchanged.
 */
void trv_client::own_library_info(CK_INFO *info)
{
    auto pad = [](CK_UTF8CHAR *field, size_t size, const char *text) {
        memset(field, ' ', size);
        memcpy(field, text, strnlen(text, size));
    };
    info->cryptokiVersion = function_list.version;
    pad(info->manufacturerID, sizeof(info->manufacturerID), "trv-rpc");
    pad(info->libraryDescription, sizeof(info->libraryDescription), "trv-rpc client");
    info->libraryVersion.major = TRV_VERSION_MAJOR;
    info->libraryVersion.minor = TRV_VERSION_MINOR;
}
