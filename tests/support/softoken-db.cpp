/*
 * Has certutil make an empty NSS database in a temporary directory and builds the string that
 * points softoken at it; the directory lasts as long as the object.
 */
#include "softoken-db.h"

#include <stdexcept>

namespace trv_test {

const char *softoken_module()
{
    return TRV_SOFTOKEN_MODULE;
}

SoftokenDb::SoftokenDb()
{
    std::string output;
    int status = run_program({TRV_CERTUTIL, "-N", "-d", "sql:" + dir_.path(), "--empty-password"}, {}, &output, 60000,
                             Output::StdoutAndStderr);
    if (status != 0)
        throw std::runtime_error("certutil -N failed (status " + std::to_string(status) + "): " + output);
    init_ = "configdir='sql:" + dir_.path() + "' certPrefix='' keyPrefix='' secmod='secmod.db' flags=";
}

} // namespace trv_test
