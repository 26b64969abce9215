/*
 * Runs one operation per call, through a PKCS #11 module or against the floor server, and writes
 * `why` only on failure.
 */
#include "bench-workers.h"

#include <cstdio>

namespace trv_bench {

bool Pkcs11Worker::run_once(std::string *why)
{
    CK_RV rv = op_.run(ctx_);
    if (rv == CKR_OK)
        return true;
    // snprintf cuts a message that would not fit, terminator included.
    char text[96];
    if (rv == kWrongOutput)
        snprintf(text, sizeof(text), "%s returned a result of the wrong size", op_.name);
    else
        snprintf(text, sizeof(text), "%s failed with 0x%08lx", op_.name, (unsigned long)rv);
    *why = text;
    return false;
}

bool FloorWorker::run_once(std::string *why)
{
    if (client_.run_once())
        return true;
    *why = "the floor exchange failed";
    return false;
}

} // namespace trv_bench
