/*
 * The served PKCS #11 module: loaded, initialised once for the life of the
 * process that serves it, finalised and unloaded at its end.
 */
#ifndef TRV_DAEMON_MODULE_H
#define TRV_DAEMON_MODULE_H

#include "trv-pkcs11.h"

#include <string>

struct LoadedModule {
    void *handle = nullptr;
    CK_FUNCTION_LIST_PTR functions = nullptr;
    bool finalized = false;
};

/* Loads the module at `path` and initialises it, giving it `init_string`
 * (PKCS11_DAEMON_MODULE_ARGS; empty for none).  On failure the reason is
 * on standard error and the result is false. */
bool daemon_module_load(const char *path, const std::string &init_string, LoadedModule *out);

/* The two steps of daemon_module_load: the library and its function list,
 * then C_Initialize.  A worker takes the first when it starts and the
 * second only when it is safe to read the token (see worker.cpp). */
bool daemon_module_open(const char *path, LoadedModule *out);
bool daemon_module_initialize(const char *path, const std::string &init_string, const LoadedModule &module);

/* Unloads a module that was opened but never initialised. */
void daemon_module_close(LoadedModule *module);

/* Finalises the module (once; a failing C_Finalize is reported on
 * standard error), and unloads it, finalised first if it is not yet. */
void daemon_module_finalize(const char *path, LoadedModule *module);
void daemon_module_unload(const char *path, LoadedModule *module);

#endif
