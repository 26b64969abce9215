/* The test module's exported symbols: C_GetFunctionList with the 2.40
 * list, C_GetInterfaceList and C_GetInterface with the 3.0 list as well. */
#include "testmod-entries.h"

using namespace testmod;

namespace {

CK_FUNCTION_LIST_3_0 list_3_0;
CK_FUNCTION_LIST list_2_40;
CK_CHAR interface_name[] = TRV_PKCS11_INTERFACE_NAME;
CK_INTERFACE interfaces[2];

void build_function_lists()
{
    list_3_0 = CK_FUNCTION_LIST_3_0{};
    CK_FUNCTION_LIST *prefix = reinterpret_cast<CK_FUNCTION_LIST *>(&list_3_0);
    prefix->C_GetFunctionList = C_GetFunctionList;
    add_general_entries(prefix);
    add_object_entries(prefix);
    add_crypto_entries(prefix);
    add_message_entries(&list_3_0);
    list_3_0.C_GetInterfaceList = C_GetInterfaceList;
    list_3_0.C_GetInterface = C_GetInterface;
    const Config &c = config();
#define LEAVE_OUT(name)                     \
    if (c.null_entry[TRV_RPC_CALL_##name]) \
        list_3_0.name = nullptr;
    TRV_RPC_FUNCTIONS(LEAVE_OUT)
#undef LEAVE_OUT
    memcpy(&list_2_40, &list_3_0, sizeof(list_2_40));
    list_2_40.version = {2, 40};
    add_general_entries_3_0(&list_3_0);
    list_3_0.version = {3, 0};
    interfaces[0] = CK_INTERFACE{interface_name, &list_3_0, 0};
    interfaces[1] = CK_INTERFACE{interface_name, &list_2_40, 0};
}

/* The settings may change between loads in one process, but never under
 * calls that are running. */
void load()
{
    if (!initialized()) {
        load_config();
        build_function_lists();
    }
}

/* The interfaces the module has: 3.0 first, unless it has none (a module
 * without a list has none either). */
bool has_v3()
{
    return !config().no_v3 && !config().null_list;
}

CK_INTERFACE *first_interface()
{
    return has_v3() ? &interfaces[0] : &interfaces[1];
}

CK_ULONG interface_count()
{
    return has_v3() ? 2 : 1;
}

} // namespace

#define TESTMOD_EXPORT extern "C" __attribute__((visibility("default")))

TESTMOD_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
{
    try {
        load();
        Line("C_GetFunctionList").ptr("list", ppFunctionList).write();
        if (!ppFunctionList)
            return CKR_ARGUMENTS_BAD;
        *ppFunctionList = config().null_list ? nullptr : &list_2_40;
        return CKR_OK;
    } catch (...) {
        return CKR_HOST_MEMORY;
    }
}

TESTMOD_EXPORT CK_RV C_GetInterfaceList(CK_INTERFACE_PTR pInterfacesList, CK_ULONG_PTR pulCount)
{
    try {
        load();
        Line("C_GetInterfaceList").ptr("list", pInterfacesList).write();
        if (!pulCount)
            return CKR_ARGUMENTS_BAD;
        CK_ULONG n = interface_count();
        if (pInterfacesList && *pulCount < n) {
            *pulCount = n;
            return CKR_BUFFER_TOO_SMALL;
        }
        *pulCount = n;
        for (CK_ULONG i = 0; pInterfacesList && i < n; ++i)
            pInterfacesList[i] = first_interface()[i];
        return CKR_OK;
    } catch (...) {
        return CKR_HOST_MEMORY;
    }
}

TESTMOD_EXPORT CK_RV C_GetInterface(CK_UTF8CHAR_PTR pInterfaceName, CK_VERSION_PTR pVersion,
                                    CK_INTERFACE_PTR_PTR ppInterface, CK_FLAGS flags)
{
    try {
        load();
        Line line("C_GetInterface");
        line.text("name", pInterfaceName);
        if (pVersion)
            line.field("version", std::to_string(pVersion->major) + "." + std::to_string(pVersion->minor));
        line.hex("flags", flags).write();
        if (!ppInterface)
            return CKR_ARGUMENTS_BAD;
        for (CK_ULONG i = 0; i < interface_count(); ++i) {
            CK_INTERFACE &iface = first_interface()[i];
            const CK_VERSION &v = static_cast<CK_FUNCTION_LIST *>(iface.pFunctionList)->version;
            if (pInterfaceName && strcmp(reinterpret_cast<char *>(pInterfaceName), TRV_PKCS11_INTERFACE_NAME) != 0)
                break;
            if (pVersion && (pVersion->major != v.major || pVersion->minor != v.minor))
                continue;
            if (flags & ~iface.flags)
                continue;
            *ppInterface = &iface;
            return CKR_OK;
        }
        return CKR_FUNCTION_FAILED;
    } catch (...) {
        return CKR_HOST_MEMORY;
    }
}
