#include "module.h"

#include "dispatch.h"

#include <dlfcn.h>
#include <stdio.h>

namespace {

/*
 * A module initialised with a null argument may assume that no two threads
 * call it at once, yet every connection thread calls it.  So it is asked to
 * use the operating system's locking; a module that cannot is initialised
 * without and then called by one thread at a time.
 */
CK_RV initialize_module(CK_FUNCTION_LIST_PTR module)
{
    CK_C_INITIALIZE_ARGS args = {};
    args.flags = CKF_OS_LOCKING_OK;
    CK_RV ret = module->C_Initialize(&args);
    if (ret == CKR_CANT_LOCK) {
        ret = module->C_Initialize(nullptr);
        if (ret == CKR_OK)
            trv_module_serialized = true;
    }
    return ret;
}

} // namespace

bool daemon_module_load(const char *path, LoadedModule *out)
{
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        fprintf(stderr, "couldn't open library: %s: %s\n", path, dlerror());
        return false;
    }
    auto get_function_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    if (!get_function_list) {
        fprintf(stderr, "couldn't find C_GetFunctionList in library: %s: %s\n", path, dlerror());
        return false;
    }
    CK_FUNCTION_LIST_PTR module = nullptr;
    CK_RV ret = get_function_list(&module);
    if (ret != CKR_OK || !module) {
        fprintf(stderr, "couldn't get function list from C_GetFunctionListin libary: %s: 0x%08x\n", path,
                (unsigned)ret);
        return false;
    }
    ret = initialize_module(module);
    if (ret != CKR_OK) {
        fprintf(stderr, "couldn't initialize module: %s: 0x%08x\n", path, (unsigned)ret);
        return false;
    }
    out->handle = handle;
    out->functions = module;
    return true;
}

void daemon_module_unload(const char *path, LoadedModule *module)
{
    CK_RV ret = module->functions->C_Finalize(nullptr);
    if (ret != CKR_OK)
        fprintf(stderr, "couldn't finalize module: %s: 0x%08x\n", path, (unsigned)ret);
    dlclose(module->handle);
    module->handle = nullptr;
    module->functions = nullptr;
}
