#include "token-lock.h"

#include "trv-rpc.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <type_traits>

namespace {

int lock_fd = -1;
/* The module's functions behind the locked ones, and those: both of 3.0's
 * layout, whose entries after the 2.x list's are null for a 2.x module. */
CK_FUNCTION_LIST_3_0 real;
CK_FUNCTION_LIST_3_0 locked;

/* This process's threads in a call under the shared lock: the first takes
 * it, the last lets it go (a record lock is the process's, not a
 * thread's). */
std::mutex holders_lock;
unsigned holders = 0;

/* Sets this process's lock on the byte to `type`, waiting for it; a wait
 * that a signal ends is taken up again.
 *
 * The kernel finds a deadlock in a cycle of processes waiting for each
 * other's record locks, and counts a process as waiting while any of its
 * threads does.  The module's own record locks can close such a cycle
 * that is none: a spare holds this lock alone and waits in C_Initialize
 * for a lock of the module's that one thread of a worker holds in a call
 * that does not change the token, while another thread of that worker
 * waits here.  The first thread lets its lock go when its call returns,
 * and it never waits for this one, so the wait is tried again shortly
 * instead. */
void set_lock(short type)
{
    struct flock l = {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = 0;
    l.l_len = 1;
    while (fcntl(lock_fd, F_SETLKW, &l) < 0) {
        if (errno == EINTR)
            continue;
        if (errno == EDEADLK) {
            struct timespec pause = {0, 1000000};
            nanosleep(&pause, nullptr);
            continue;
        }
        /* Nothing to wait for: the call goes on unlocked, as without the
         * lock, and says so. */
        trv_rpc_warn("couldn't take the workers' token lock: %s", strerror(errno));
        return;
    }
}

/* The shared lock for the life of one call that may change the token. */
class TokenWriteGuard {
public:
    TokenWriteGuard()
    {
        std::lock_guard<std::mutex> hold(holders_lock);
        if (holders++ == 0)
            set_lock(F_RDLCK);
    }
    ~TokenWriteGuard()
    {
        std::lock_guard<std::mutex> hold(holders_lock);
        if (--holders == 0)
            set_lock(F_UNLCK);
    }
    TokenWriteGuard(const TokenWriteGuard &) = delete;
    TokenWriteGuard &operator=(const TokenWriteGuard &) = delete;
};

/* The module's entry `Entry`, called under the shared lock. */
template <typename Fn> struct Locked;
template <typename... Args> struct Locked<CK_RV (*)(Args...)> {
    template <auto Entry> static CK_RV call(Args... args)
    {
        TokenWriteGuard guard;
        return (real.*Entry)(args...);
    }
};

/* Replaces the entry `Entry` of `locked` with its locked form, where the
 * module has one. */
template <auto Entry> void lock_entry()
{
    using Fn = std::remove_reference_t<decltype(locked.*Entry)>;
    if (locked.*Entry)
        locked.*Entry = &Locked<Fn>::template call<Entry>;
}

} // namespace

int daemon_token_lock_create(int lowest)
{
    int fd = memfd_create("trv-rpc-token-lock", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, 1) < 0) {
        trv_rpc_warn("couldn't make the workers' token lock: %s", strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, lowest);
    close(fd);
    if (moved < 0)
        trv_rpc_warn("couldn't make the workers' token lock: %s", strerror(errno));
    return moved;
}

bool daemon_token_lock_join(int fd)
{
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_len = 1;
    if (fcntl(fd, F_GETLK, &probe) < 0)
        return false;
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    lock_fd = fd;
    return true;
}

bool daemon_token_lock_joined(void)
{
    return lock_fd >= 0;
}

TokenReadGuard::TokenReadGuard()
{
    if (lock_fd >= 0)
        set_lock(F_WRLCK);
}

TokenReadGuard::~TokenReadGuard()
{
    if (lock_fd >= 0)
        set_lock(F_UNLCK);
}

CK_FUNCTION_LIST_PTR daemon_token_locked_functions(CK_FUNCTION_LIST_PTR module)
{
    if (lock_fd < 0 || !module)
        return module;
    real = CK_FUNCTION_LIST_3_0{};
    if (CK_FUNCTION_LIST_3_0 *v3 = trv_function_list_v3(module))
        real = *v3;
    else
        memcpy(&real, module, sizeof(*module));
    locked = real;
    /* Every call that may write the token: its PINs and login state, its
     * objects.  The rest (reading, the cryptographic operations, the
     * slot-event wait, which may last as long as the application likes)
     * runs unlocked. */
    lock_entry<&CK_FUNCTION_LIST_3_0::C_InitToken>();
    lock_entry<&CK_FUNCTION_LIST_3_0::C_InitPIN>();
    lock_entry<&CK_FUNCTION_LIST_3_0::C_SetPIN>();
    lock_entry<&CK_FUNCTION_LIST_3_0::C_Login>();
    lock_entry<&CK_FUNCTION_LIST_3_0::C_LoginUser>();
    lock_entry<&CK_FUNCTION_LIST_3_0::C_Logout>();
    lock_entry<&CK_FUNCTION_LIST_3_0::C_CloseSession>();
    lock_entry<&CK_FUNCTION_LIST_3_0::C_CloseAllSessions>();
    lock_entry<&CK_FUNCTION_LIST_3_0::C_CreateObject>();
    lock_entry<&CK_FUNCTION_LIST_3_0::C_CopyObject>();
    lock_entry<&CK_FUNCTION_LIST_3_0::C_DestroyObject>();
    lock_entry<&CK_FUNCTION_LIST_3_0::C_SetAttributeValue>();
    lock_entry<&CK_FUNCTION_LIST_3_0::C_GenerateKey>();
    lock_entry<&CK_FUNCTION_LIST_3_0::C_GenerateKeyPair>();
    lock_entry<&CK_FUNCTION_LIST_3_0::C_UnwrapKey>();
    lock_entry<&CK_FUNCTION_LIST_3_0::C_DeriveKey>();
    return reinterpret_cast<CK_FUNCTION_LIST_PTR>(&locked);
}
