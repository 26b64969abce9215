/*
 * The served PKCS #11 module: loaded, initialised once for the life of the
 * process that serves it, finalised and unloaded at its end.
 */
#ifndef TRV_DAEMON_MODULE_H
#define TRV_DAEMON_MODULE_H

#include "trv-pkcs11.h"

struct LoadedModule {
    void *handle = nullptr;
    CK_FUNCTION_LIST_PTR functions = nullptr;
};

/* Loads the module at `path` and initialises it.  On failure the reason is
 * on standard error and the result is false. */
bool daemon_module_load(const char *path, LoadedModule *out);

/* Finalises and unloads the module; a failing C_Finalize is reported on
 * standard error and the module is unloaded all the same. */
void daemon_module_unload(const char *path, LoadedModule *module);

#endif
