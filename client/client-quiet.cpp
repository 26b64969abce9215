#include "client-quiet.h"

#include <dlfcn.h>

namespace trv_client {

bool unreachable_daemon_is_quiet(bool configured)
{
    if (configured)
        return false;
    /* RTLD_NOLOAD finds the library only where it is already loaded, and
     * takes a reference that is given back at once. */
    void *p11kit = dlopen("libp11-kit.so.0", RTLD_LAZY | RTLD_NOLOAD);
    if (!p11kit)
        return false;
    dlclose(p11kit);
    return true;
}

} // namespace trv_client
