/* The test module's one exported symbol, C_GetFunctionList. */
#include "testmod-entries.h"

using namespace testmod;

namespace {

CK_FUNCTION_LIST function_list;

void build_function_list(CK_FUNCTION_LIST *list)
{
    *list = CK_FUNCTION_LIST{};
    list->version = {2, 40};
    list->C_GetFunctionList = C_GetFunctionList;
    add_general_entries(list);
    add_object_entries(list);
    add_crypto_entries(list);
    const Config &c = config();
#define LEAVE_OUT(name)                     \
    if (c.null_entry[TRV_RPC_CALL_##name]) \
        list->name = nullptr;
    TRV_RPC_FUNCTIONS(LEAVE_OUT)
#undef LEAVE_OUT
}

} // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
{
    try {
        /* The settings may change between loads in one process, but never
         * under calls that are running. */
        if (!initialized()) {
            load_config();
            build_function_list(&function_list);
        }
        Line("C_GetFunctionList").ptr("list", ppFunctionList).write();
        if (!ppFunctionList)
            return CKR_ARGUMENTS_BAD;
        *ppFunctionList = config().null_list ? nullptr : &function_list;
        return CKR_OK;
    } catch (...) {
        return CKR_HOST_MEMORY;
    }
}
