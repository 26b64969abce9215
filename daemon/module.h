/*
 * The served PKCS #11 module: loaded, initialised for the life of the
 * process that serves it (in a worker, again after each C_Finalize of an
 * application that comes back), finalised and unloaded at its end.
 */
#ifndef TRV_DAEMON_MODULE_H
#define TRV_DAEMON_MODULE_H

#include "trv-pkcs11.h"

#include <string>

/* The module of one process: opened, initialised, finalised, and unloaded
 * when the record ends (finalised first if it is initialised; left loaded
 * if a C_Initialize failed).  Errors are said on standard error. */
class Module {
  public:
    explicit Module(const char *path) : path_(path) {}
    ~Module();
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;

    /* The library and its function list; false on failure. */
    bool open(void);
    /* C_Initialize, giving the module `init_string` (PKCS11_DAEMON_MODULE_ARGS;
     * empty for none); false on failure.  A worker opens the module when it
     * starts and initialises it only when it is safe to read the token
     * (see worker.cpp). */
    bool initialize(const std::string &init_string);
    /* Both steps. */
    bool load(const std::string &init_string) { return open() && initialize(init_string); }
    /* C_Finalize if the module is initialised, after which it is not,
     * whatever the module answered (a failing one is reported); CKR_OK
     * when it was not initialised. */
    CK_RV finalize(void);

    CK_FUNCTION_LIST_PTR functions(void) const { return functions_; }
    bool initialized(void) const { return initialized_; }

  private:
    std::string path_;
    void *handle_ = nullptr;
    CK_FUNCTION_LIST_PTR functions_ = nullptr;
    bool initialized_ = false;
    bool initialize_failed_ = false;
};

#endif
