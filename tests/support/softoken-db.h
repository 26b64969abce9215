/*
 * NSS's softoken (libsoftokn3.so of libnss3) as a served module: an empty
 * NSS database of a test's own, made by certutil, and the configuration
 * string softoken needs at C_Initialize to open it.  Without the string
 * softoken answers CKR_ARGUMENTS_BAD, so the daemon gets it in
 * PKCS11_DAEMON_MODULE_ARGS and a direct load in its pReserved.
 */
#ifndef TRV_SOFTOKEN_DB_H
#define TRV_SOFTOKEN_DB_H

#include "support-files.h"
#include "support-programs.h"

#include <string>

namespace trv_test {

/* Where the build found libsoftokn3.so; empty when it is not installed. */
const char *softoken_module();

class SoftokenDb {
public:
    /* Makes the database (cert9.db, key4.db, pkcs11.txt) with an empty
     * password; throws std::runtime_error with certutil's output when it
     * cannot. */
    SoftokenDb();

    const std::string &dir() const { return dir_.path(); }
    /* configdir='sql:DIR' certPrefix='' keyPrefix='' secmod='secmod.db'
     * flags= */
    const std::string &init_string() const { return init_; }
    /* The daemon's setting that hands the string to softoken; and
     * NSS_DISABLE_UNLOAD, which keeps softoken from unloading its freebl
     * library at C_Finalize, whose globals hold memory that LeakSanitizer
     * would otherwise report in sanitizer builds. */
    Env daemon_env() const { return {{"PKCS11_DAEMON_MODULE_ARGS", init_}, {"NSS_DISABLE_UNLOAD", "1"}}; }

private:
    TempDir dir_;
    std::string init_;
};

} // namespace trv_test

#endif
