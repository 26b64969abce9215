/*
 * The module's identity: its function lists, handed out before
 * C_Initialize as PKCS #11 loaders expect, and the library information
 * C_GetInfo reports.  C_GetFunctionList gives the 2.40 list; C_GetInterface
 * and C_GetInterfaceList give the interfaces "PKCS 11" 3.0 (the 3.0 list)
 * and 2.40 (the same 2.40 list), 3.0 first.  Whether the daemon's module
 * has 3.0 is known only once connected: without it the 3.0 entries answer
 * CKR_FUNCTION_NOT_SUPPORTED, as that module's own would.
 */
#include "client-entry.h"

namespace {

CK_RV get_info_3_0(CK_INFO_PTR pInfo)
{
    return trv_client::get_info(pInfo, true);
}

CK_RV get_mechanism_info_3_0(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo)
{
    return trv_client::get_mechanism_info(slotID, type, pInfo, true);
}

/* A list of the client's entry points: every carried function of 2.40
 * (and the one that is not carried, C_GetFunctionList). */
template <typename List> List list_of_version(CK_BYTE major, CK_BYTE minor)
{
    List list;
    memset(&list, 0, sizeof(list));
    list.version.major = major;
    list.version.minor = minor;
#define TRV_ENTRY(name) list.name = name;
    TRV_RPC_FUNCTIONS_2(TRV_ENTRY)
#undef TRV_ENTRY
    list.C_GetFunctionList = C_GetFunctionList;
    return list;
}

/* The 3.0 list: the 2.40 entries, those of 3.0, and the two that hand
 * out the interfaces; C_GetInfo and C_GetMechanismInfo are its own. */
CK_FUNCTION_LIST_3_0 make_function_list_3_0()
{
    CK_FUNCTION_LIST_3_0 list = list_of_version<CK_FUNCTION_LIST_3_0>(3, 0);
#define TRV_ENTRY(name) list.name = name;
    TRV_RPC_FUNCTIONS_3(TRV_ENTRY)
#undef TRV_ENTRY
    list.C_GetInterfaceList = C_GetInterfaceList;
    list.C_GetInterface = C_GetInterface;
    list.C_GetInfo = get_info_3_0;
    list.C_GetMechanismInfo = get_mechanism_info_3_0;
    return list;
}

CK_FUNCTION_LIST_3_0 function_list_3_0 = make_function_list_3_0();
CK_FUNCTION_LIST function_list = list_of_version<CK_FUNCTION_LIST>(2, 40);

CK_CHAR interface_name[] = TRV_PKCS11_INTERFACE_NAME;

/* Neither is fork-safe: a child starts uninitialised (see
 * client-state.cpp). */
CK_INTERFACE interfaces[] = {
    {interface_name, &function_list_3_0, 0},
    {interface_name, &function_list, 0},
};
const CK_ULONG kInterfaces = sizeof(interfaces) / sizeof(interfaces[0]);

const CK_VERSION &interface_version(const CK_INTERFACE &i)
{
    return static_cast<const CK_FUNCTION_LIST *>(i.pFunctionList)->version;
}

} // namespace

TRV_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
{
    if (!ppFunctionList)
        return CKR_ARGUMENTS_BAD;
    *ppFunctionList = &function_list;
    return CKR_OK;
}

TRV_EXPORT CK_RV C_GetInterfaceList(CK_INTERFACE_PTR pInterfacesList, CK_ULONG_PTR pulCount)
{
    if (!pulCount)
        return CKR_ARGUMENTS_BAD;
    if (!pInterfacesList) {
        *pulCount = kInterfaces;
        return CKR_OK;
    }
    if (*pulCount < kInterfaces) {
        *pulCount = kInterfaces;
        return CKR_BUFFER_TOO_SMALL;
    }
    for (CK_ULONG i = 0; i < kInterfaces; ++i)
        pInterfacesList[i] = interfaces[i];
    *pulCount = kInterfaces;
    return CKR_OK;
}

/* The first interface that matches: by name and version when they are
 * given, and having every flag asked for. */
TRV_EXPORT CK_RV C_GetInterface(CK_UTF8CHAR_PTR pInterfaceName, CK_VERSION_PTR pVersion,
                                CK_INTERFACE_PTR_PTR ppInterface, CK_FLAGS flags)
{
    if (!ppInterface)
        return CKR_ARGUMENTS_BAD;
    for (CK_INTERFACE &i : interfaces) {
        if (pInterfaceName && strcmp(reinterpret_cast<const char *>(pInterfaceName),
                                     reinterpret_cast<const char *>(i.pInterfaceName)) != 0)
            continue;
        const CK_VERSION &v = interface_version(i);
        if (pVersion && (pVersion->major != v.major || pVersion->minor != v.minor))
            continue;
        if ((i.flags & flags) != flags)
            continue;
        *ppInterface = &i;
        return CKR_OK;
    }
    *ppInterface = nullptr;
    return CKR_FUNCTION_FAILED;
}

/*
 * The library information is the client's own, not the served module's:
 * software that loads several modules tells them apart by it (GnuTLS skips
 * a module whose CK_INFO equals one it already has), and the client is a
 * library of its own beside the served module on the same host.  The slot,
 * token and mechanism information stay the served module's, unchanged.
 */
void trv_client::own_library_info(CK_INFO *info, uint32_t features, bool v3)
{
    /* Never more than the module has, nor than what reaches it: 3.0 only
     * through the 3.0 interface of a daemon that serves the module's 3.0
     * functions. */
    CK_VERSION most = function_list.version;
    if (v3 && (features & TRV_RPC_FEATURE_V3_CALLS) && (features & TRV_RPC_FEATURE_MODULE_V3))
        most = function_list_3_0.version;
    CK_VERSION module = info->cryptokiVersion;
    bool module_lower = module.major < most.major || (module.major == most.major && module.minor < most.minor);
    auto pad = [](CK_UTF8CHAR *field, size_t size, const char *text) {
        memset(field, ' ', size);
        memcpy(field, text, strnlen(text, size));
    };
    info->cryptokiVersion = module_lower ? module : most;
    pad(info->manufacturerID, sizeof(info->manufacturerID), "trv-rpc");
    pad(info->libraryDescription, sizeof(info->libraryDescription), "trv-rpc client");
    info->libraryVersion.major = TRV_VERSION_MAJOR;
    info->libraryVersion.minor = TRV_VERSION_MINOR;
}
