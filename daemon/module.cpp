#include "module.h"

#include "return-names.h"
#include "handlers.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

/*
 * A module initialised with a null argument may assume that no two threads
 * call it at once, yet every connection thread calls it.  So it is asked to
 * use the operating system's locking; a module that cannot is initialised
 * without and then called by one thread at a time.
 *
 * `init_string`, when not empty, is the module's own configuration (NSS's
 * softoken takes its database there), given NUL-terminated in pReserved
 * both times; the field NSS's header calls LibraryParameters is this one.
 */
CK_RV initialize_module(CK_FUNCTION_LIST_PTR module, const std::string &init_string)
{
    CK_C_INITIALIZE_ARGS args = {};
    args.flags = CKF_OS_LOCKING_OK;
    if (!init_string.empty())
        args.pReserved = const_cast<char *>(init_string.c_str());
    CK_RV ret = module->C_Initialize(&args);
    if (ret == CKR_CANT_LOCK) {
        /* No locking asked for: what a null argument says, with the
         * string kept. */
        args.flags = 0;
        ret = module->C_Initialize(args.pReserved ? &args : nullptr);
        if (ret == CKR_OK)
            trv_module_serialized = true;
    }
    return ret;
}

/* What to look at when the module does not initialise: nearly always its
 * own configuration, which the daemon cannot see.  The string given it is
 * never shown: vendors put passwords there. */
void hint_initialize_failure(const char *path, CK_RV ret, bool init_string_given)
{
    if (ret == CKR_CRYPTOKI_ALREADY_INITIALIZED)
        return;
    const char *name = strrchr(path, '/');
    name = name ? name + 1 : path;
    if (ret == CKR_ARGUMENTS_BAD && init_string_given)
        fprintf(stderr,
                "hint: the module refused the string of PKCS11_DAEMON_MODULE_ARGS (--module-args); check it "
                "against the module's documentation, or leave the setting empty if the module takes none\n");
    else if (ret == CKR_ARGUMENTS_BAD)
        fprintf(stderr,
                "hint: the module may need a configuration string at C_Initialize; give it in "
                "PKCS11_DAEMON_MODULE_ARGS (or --module-args=STRING, which ps shows), e.g. for NSS's softoken "
                "configdir='sql:DIR' certPrefix='' keyPrefix='' secmod='secmod.db' flags=\n");
    else if (strstr(name, "softhsm"))
        fprintf(stderr,
                "hint: SoftHSM2 reads SOFTHSM2_CONF (default /etc/softhsm/softhsm2.conf); that file and the "
                "directories.tokendir it names must exist and be readable and writable by uid %d, who runs the "
                "daemon\n",
                (int)geteuid());
    else
        fprintf(stderr,
                "hint: check the module's own configuration (files, environment variables) and that uid %d, "
                "who runs the daemon, may use it\n",
                (int)geteuid());
}

} // namespace

namespace {

/* The module's 3.0 list, when it exports one under "PKCS 11". */
CK_FUNCTION_LIST_PTR interface_v3(void *handle)
{
    auto get_interface = reinterpret_cast<CK_C_GetInterface>(dlsym(handle, "C_GetInterface"));
    if (!get_interface)
        return nullptr;
    CK_VERSION version = {3, 0};
    CK_INTERFACE_PTR iface = nullptr;
    CK_RV ret = get_interface(reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(TRV_PKCS11_INTERFACE_NAME)),
                              &version, &iface, 0);
    if (ret != CKR_OK || !iface || !iface->pFunctionList)
        return nullptr;
    auto list = static_cast<CK_FUNCTION_LIST_PTR>(iface->pFunctionList);
    return list->version.major == 3 ? list : nullptr;
}

/* A 2.x list as the daemon serves it: its version says 2 whatever the
 * module wrote there, since only a list of 3.0's layout may say 3 (see
 * trv_function_list_v3). */
CK_FUNCTION_LIST_PTR as_v2_list(CK_FUNCTION_LIST_PTR list)
{
    if (list->version.major < 3)
        return list;
    /* Once per process, for as long as it serves. */
    CK_FUNCTION_LIST_PTR copy = new CK_FUNCTION_LIST(*list);
    copy->version = {2, 40};
    return copy;
}

} // namespace

bool Module::open(void)
{
    const char *path = path_.c_str();
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        fprintf(stderr, "couldn't open library: %s: %s\n", path, dlerror());
        return false;
    }
    /* 3.0's functions where the module has them, else 2.x's list. */
    if (CK_FUNCTION_LIST_PTR v3 = interface_v3(handle)) {
        handle_ = handle;
        functions_ = v3;
        return true;
    }
    auto get_function_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    if (!get_function_list) {
        fprintf(stderr, "couldn't find C_GetFunctionList in library: %s: %s\n", path, dlerror());
        return false;
    }
    CK_FUNCTION_LIST_PTR module = nullptr;
    CK_RV ret = get_function_list(&module);
    if (ret != CKR_OK || !module) {
        fprintf(stderr, "couldn't get function list from C_GetFunctionListin libary: %s: %s\n", path,
                ret != CKR_OK ? daemon_return_text(ret).c_str() : "0x00000000 (CKR_OK, but no function list)");
        return false;
    }
    handle_ = handle;
    functions_ = as_v2_list(module);
    return true;
}

bool Module::initialize(const std::string &init_string)
{
    const char *path = path_.c_str();
    CK_RV ret = initialize_module(functions_, init_string);
    if (ret != CKR_OK) {
        fprintf(stderr, "couldn't initialize module: %s: %s\n", path, daemon_return_text(ret).c_str());
        hint_initialize_failure(path, ret, !init_string.empty());
        initialize_failed_ = true;
        return false;
    }
    initialized_ = true;
    return true;
}

CK_RV Module::finalize(void)
{
    if (!initialized_)
        return CKR_OK;
    initialized_ = false;
    CK_RV ret = functions_->C_Finalize(nullptr);
    if (ret != CKR_OK)
        fprintf(stderr, "couldn't finalize module: %s: %s\n", path_.c_str(), daemon_return_text(ret).c_str());
    return ret;
}

Module::~Module()
{
    finalize();
    /* A module whose C_Initialize failed may have started threads or kept
     * memory that nothing can end now: it stays loaded until the process
     * exits, which follows. */
    if (handle_ && !initialize_failed_)
        dlclose(handle_);
}
