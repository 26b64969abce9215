/* What keeps a process's secrets (PINs, keys, a module's session state)
 * from leaving it other than through its connections. */
#include "process.h"

#include <sys/prctl.h>
#include <sys/resource.h>

void daemon_keep_secrets_in(void)
{
    /* No core file: a crash would write the process's memory to disk.
     * Not dumpable also keeps out ptrace and /proc/PID/mem of other
     * processes of the same uid (a root one still may). */
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}
