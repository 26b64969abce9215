#include "token-lock.h"

#include "trv-rpc.h"
#include "signals.h"
#include "socket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <type_traits>

/* The page of holders, shared by every process of the daemon: an entry is
 * claimed by its pid, and `since` is 0 while it is being written or
 * cleared, so that a reader never takes another call's time. */
struct TokenLockRecord {
    struct Entry {
        std::atomic<int32_t> pid;
        std::atomic<int32_t> call;
        std::atomic<int64_t> since;
    };
    static constexpr size_t kEntries = 4096 / sizeof(Entry);
    Entry entries[kEntries];
};
static_assert(std::atomic<int64_t>::is_always_lock_free, "the holders' page is shared between processes");
static_assert(sizeof(TokenLockRecord) <= 4096, "the holders fit in a page");

namespace {

/* The bytes of the memfd the groups lock: a group's members hold their
 * byte shared; whoever enters takes the turn, and the other group's byte
 * exclusively for a moment to see that group empty. */
constexpr off_t kInitialisers = 0;
constexpr off_t kTurn = 1;
constexpr off_t kChangers = 2;

int lock_fd = -1;
TokenLockRecord *record = nullptr;
/* This process's entry in the page, or -1. */
long entry = -1;

/* The module's functions behind the locked ones, and those: both of 3.0's
 * layout, whose entries after the 2.x list's are null for a 2.x module. */
CK_FUNCTION_LIST_3_0 real;
CK_FUNCTION_LIST_3_0 locked;

/* This process's threads in a call under the changers' side: the first
 * takes it, the last lets it go (a record lock is the process's, not a
 * thread's).  The calls in flight, for the page: the one in longest is
 * shown. */
std::mutex holders_lock;
unsigned holders = 0;
struct Active {
    int64_t since;
    int call;
};
constexpr unsigned kActiveSlots = 128;
Active active[kActiveSlots];

struct flock byte_range(short type, off_t start, off_t len)
{
    struct flock l = {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = start;
    l.l_len = len;
    return l;
}

/* Sets this process's lock on `len` bytes at `start` to `type`, waiting
 * for it; a wait that a signal ends is taken up again.
 *
 * The kernel finds a deadlock in a cycle of processes waiting for each
 * other's record locks, and counts a process as waiting while any of its
 * threads does.  The module's own record locks can close such a cycle
 * that is none: a spare initialises and waits in C_Initialize for a lock
 * of the module's that one thread of a worker holds in a call that does
 * not change the token, while another thread of that worker waits here.
 * The first thread lets its lock go when its call returns, and it never
 * waits for this one, so the wait is tried again shortly instead. */
void set_lock(short type, off_t start, off_t len = 1)
{
    struct flock l = byte_range(type, start, len);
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

/* The lock at once, or false when another process holds what conflicts. */
bool try_lock(short type, off_t start)
{
    struct flock l = byte_range(type, start, 1);
    while (fcntl(lock_fd, F_SETLK, &l) < 0) {
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EACCES)
            return false;
        trv_rpc_warn("couldn't take the workers' token lock: %s", strerror(errno));
        return true;
    }
    return true;
}

/* This process in the page, in `call` since `since`; a call of 0 clears
 * its entry.  Without a free entry the hold goes unrecorded. */
void publish(int call, int64_t since)
{
    if (!record)
        return;
    if (call == 0) {
        if (entry >= 0) {
            record->entries[entry].since.store(0, std::memory_order_release);
            record->entries[entry].pid.store(0, std::memory_order_release);
            entry = -1;
        }
        return;
    }
    if (entry < 0) {
        int32_t self = (int32_t)getpid();
        for (size_t i = 0; i < TokenLockRecord::kEntries && entry < 0; ++i) {
            int32_t free_entry = 0;
            if (record->entries[i].pid.compare_exchange_strong(free_entry, self))
                entry = (long)i;
        }
        if (entry < 0)
            return;
    }
    auto &e = record->entries[entry];
    e.since.store(0, std::memory_order_release);
    e.call.store(call, std::memory_order_relaxed);
    e.since.store(since, std::memory_order_release);
}

/* The call this process has been in longest, published; under
 * holders_lock. */
void publish_oldest(void)
{
    Active oldest = {0, 0};
    for (const Active &a : active)
        if (a.call && (!oldest.call || a.since < oldest.since))
            oldest = a;
    publish(oldest.call, oldest.since);
}

/* The changers' side for the life of one call that may change the token. */
class TokenWriteGuard {
public:
    explicit TokenWriteGuard(int call)
    {
        std::lock_guard<std::mutex> hold(holders_lock);
        if (holders++ == 0) {
            /* The turn, then the initialisers gone: from then on no spare
             * enters until the changers of this process have left. */
            set_lock(F_WRLCK, kTurn);
            set_lock(F_WRLCK, kInitialisers);
            if (!try_lock(F_RDLCK, kChangers))
                set_lock(F_RDLCK, kChangers);
            set_lock(F_UNLCK, kInitialisers, kTurn - kInitialisers + 1);
        }
        for (unsigned i = 0; i < kActiveSlots; ++i)
            if (!active[i].call) {
                active[i] = {trv_rpc_monotonic_ns(), call};
                slot_ = (int)i;
                break;
            }
        publish_oldest();
    }
    ~TokenWriteGuard()
    {
        std::lock_guard<std::mutex> hold(holders_lock);
        if (slot_ >= 0)
            active[slot_].call = 0;
        if (--holders == 0) {
            set_lock(F_UNLCK, kChangers);
            publish(0, 0);
        } else {
            publish_oldest();
        }
    }
    TokenWriteGuard(const TokenWriteGuard &) = delete;
    TokenWriteGuard &operator=(const TokenWriteGuard &) = delete;

private:
    int slot_ = -1;
};

/* What a call's arguments say of the objects it makes. */
template <auto Entry> struct Makes {
    template <typename... Args> static bool token_objects(Args...) { return true; }
};

/* Whether a template makes a token object: CKA_TOKEN true, or anything the
 * module might take for true.  Left out, the object is a session object. */
bool template_makes_token_object(CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, bool *named = nullptr)
{
    if (named)
        *named = false;
    if (!tmpl)
        return count != 0;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (tmpl[i].type != CKA_TOKEN)
            continue;
        if (named)
            *named = true;
        if (tmpl[i].ulValueLen != sizeof(CK_BBOOL) || !tmpl[i].pValue ||
            *static_cast<const CK_BBOOL *>(tmpl[i].pValue) != CK_FALSE)
            return true;
    }
    return false;
}

template <> struct Makes<&CK_FUNCTION_LIST_3_0::C_CreateObject> {
    static bool token_objects(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CK_OBJECT_HANDLE_PTR)
    {
        return template_makes_token_object(tmpl, count);
    }
};

/* Whether an object is a token object, as the module says; true when it
 * says nothing clear (a session object may not change into one). */
bool object_on_token(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
{
    CK_BBOOL on_token = CK_TRUE;
    CK_ATTRIBUTE ask = {CKA_TOKEN, &on_token, sizeof(on_token)};
    if (!real.C_GetAttributeValue || real.C_GetAttributeValue(session, object, &ask, 1) != CKR_OK ||
        ask.ulValueLen != sizeof(on_token))
        return true;
    return on_token != CK_FALSE;
}

/* A copy keeps the original's CKA_TOKEN unless its template names one. */
template <> struct Makes<&CK_FUNCTION_LIST_3_0::C_CopyObject> {
    static bool token_objects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl,
                              CK_ULONG count, CK_OBJECT_HANDLE_PTR)
    {
        bool named;
        bool token = template_makes_token_object(tmpl, count, &named);
        if (token || named)
            return token;
        return object_on_token(session, object);
    }
};

/* Destroying a session object, or changing its attributes, writes no
 * token; a template that names CKA_TOKEN at all is left to the lock. */
template <> struct Makes<&CK_FUNCTION_LIST_3_0::C_DestroyObject> {
    static bool token_objects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
    {
        return object_on_token(session, object);
    }
};

template <> struct Makes<&CK_FUNCTION_LIST_3_0::C_SetAttributeValue> {
    static bool token_objects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl,
                              CK_ULONG count)
    {
        bool named;
        template_makes_token_object(tmpl, count, &named);
        return named || object_on_token(session, object);
    }
};

template <> struct Makes<&CK_FUNCTION_LIST_3_0::C_GenerateKey> {
    static bool token_objects(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                              CK_OBJECT_HANDLE_PTR)
    {
        return template_makes_token_object(tmpl, count);
    }
};

template <> struct Makes<&CK_FUNCTION_LIST_3_0::C_GenerateKeyPair> {
    static bool token_objects(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR pub, CK_ULONG pub_count,
                              CK_ATTRIBUTE_PTR priv, CK_ULONG priv_count, CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR)
    {
        return template_makes_token_object(pub, pub_count) || template_makes_token_object(priv, priv_count);
    }
};

template <> struct Makes<&CK_FUNCTION_LIST_3_0::C_UnwrapKey> {
    static bool token_objects(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG,
                              CK_ATTRIBUTE_PTR tmpl, CK_ULONG count, CK_OBJECT_HANDLE_PTR)
    {
        return template_makes_token_object(tmpl, count);
    }
};

template <> struct Makes<&CK_FUNCTION_LIST_3_0::C_DeriveKey> {
    static bool token_objects(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR tmpl,
                              CK_ULONG count, CK_OBJECT_HANDLE_PTR)
    {
        return template_makes_token_object(tmpl, count);
    }
};

/* The module's entry `Entry`, called under the changers' side unless its
 * arguments make only session objects. */
template <typename Fn> struct Locked;
template <typename... Args> struct Locked<CK_RV (*)(Args...)> {
    template <auto Entry, int Call> static CK_RV call(Args... args)
    {
        if (!Makes<Entry>::token_objects(args...))
            return (real.*Entry)(args...);
        TokenWriteGuard guard(Call);
        return (real.*Entry)(args...);
    }
};

/* Replaces the entry `Entry` of `locked` with its locked form, where the
 * module has one. */
template <auto Entry, int Call> void lock_entry()
{
    using Fn = std::remove_reference_t<decltype(locked.*Entry)>;
    if (locked.*Entry)
        locked.*Entry = &Locked<Fn>::template call<Entry, Call>;
}

/* Waits up to `ms` for the channel to close or a stop signal; false when
 * either came. */
bool pause_watching(int control, const sigset_t *wait_mask, int ms)
{
    struct pollfd p = {control, POLLRDHUP, 0};
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000};
    int n = ppoll(&p, 1, &ts, wait_mask);
    if (n < 0 && errno == EINTR)
        return is_running;
    return is_running && !(n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)));
}

/* Whether a worker has been in a call that may change the token for
 * longer than a spare keeps its turn: taking the turn again then only
 * holds the others' calls back. */
bool changer_past_turn(void)
{
    if (!record)
        return false;
    int64_t since = trv_rpc_monotonic_ns() - (int64_t)kTokenLockTurnMs * 1000000;
    for (const auto &e : record->entries) {
        int64_t held = e.since.load(std::memory_order_acquire);
        if (e.pid.load(std::memory_order_acquire) && held && held < since &&
            e.call.load(std::memory_order_relaxed) != TRV_RPC_CALL_C_Initialize)
            return true;
    }
    return false;
}

} // namespace

int daemon_token_lock_create(int lowest, TokenLockRecord **page)
{
    *page = nullptr;
    int fd = memfd_create("trv-rpc-token-lock", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, sizeof(TokenLockRecord)) < 0) {
        trv_rpc_warn("couldn't make the workers' token lock: %s", strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, lowest);
    close(fd);
    if (moved < 0) {
        trv_rpc_warn("couldn't make the workers' token lock: %s", strerror(errno));
        return -1;
    }
    void *map = mmap(nullptr, sizeof(TokenLockRecord), PROT_READ | PROT_WRITE, MAP_SHARED, moved, 0);
    if (map != MAP_FAILED)
        *page = static_cast<TokenLockRecord *>(map);
    return moved;
}

bool daemon_token_lock_longest(const TokenLockRecord *page, TokenLockHolder *out)
{
    if (!page)
        return false;
    bool any = false;
    for (const auto &e : page->entries) {
        int32_t pid = e.pid.load(std::memory_order_acquire);
        int64_t since = e.since.load(std::memory_order_acquire);
        if (!pid || !since || (any && since >= out->since))
            continue;
        *out = {(pid_t)pid, e.call.load(std::memory_order_relaxed), since};
        any = true;
    }
    return any;
}

void daemon_token_lock_forget(TokenLockRecord *page, pid_t pid)
{
    if (!page)
        return;
    for (auto &e : page->entries) {
        if (e.pid.load(std::memory_order_acquire) != (int32_t)pid)
            continue;
        e.since.store(0, std::memory_order_release);
        e.pid.store(0, std::memory_order_release);
    }
}

bool daemon_token_lock_join(int fd)
{
    struct flock probe = byte_range(F_WRLCK, 0, 1);
    if (fcntl(fd, F_GETLK, &probe) < 0)
        return false;
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    lock_fd = fd;
    void *map = mmap(nullptr, sizeof(TokenLockRecord), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED)
        record = static_cast<TokenLockRecord *>(map);
    return true;
}

bool daemon_token_lock_joined(void)
{
    return lock_fd >= 0;
}

/* The turn, then the changers gone, waited for at most kTokenLockTurnMs at
 * a time: after it the turn is let go, so that the calls of the
 * applications served go on, and taken again once no call has been
 * changing the token for longer than that. */
TokenReadGuard::TokenReadGuard(int control, const sigset_t *wait_mask)
{
    if (lock_fd < 0) {
        held_ = true;
        return;
    }
    bool warned = false;
    auto warn_once = [&warned] {
        if (!warned)
            trv_rpc_warn("a call that may change the token has held the workers' token lock for over %d ms: "
                         "this spare initialises once it has ended, and lets the other calls by meanwhile",
                         kTokenLockTurnMs);
        warned = true;
    };
    while (!held_) {
        if (changer_past_turn()) {
            warn_once();
            if (!pause_watching(control, wait_mask, 10))
                return;
            continue;
        }
        set_lock(F_WRLCK, kTurn);
        int64_t until = trv_rpc_monotonic_ns() + (int64_t)kTokenLockTurnMs * 1000000;
        int pause_ms = 1;
        bool empty;
        while (!(empty = try_lock(F_WRLCK, kChangers)) && trv_rpc_monotonic_ns() < until) {
            if (!pause_watching(control, wait_mask, pause_ms)) {
                set_lock(F_UNLCK, kTurn);
                return;
            }
            pause_ms = std::min(pause_ms * 2, 20);
        }
        if (empty) {
            /* Only whoever has the turn takes the initialisers' byte
             * exclusively: this never waits. */
            if (!try_lock(F_RDLCK, kInitialisers))
                set_lock(F_RDLCK, kInitialisers);
            set_lock(F_UNLCK, kTurn, kChangers - kTurn + 1);
            held_ = true;
            break;
        }
        set_lock(F_UNLCK, kTurn);
        warn_once();
        if (!pause_watching(control, wait_mask, 50))
            return;
    }
    std::lock_guard<std::mutex> hold(holders_lock);
    publish(TRV_RPC_CALL_C_Initialize, trv_rpc_monotonic_ns());
}

TokenReadGuard::~TokenReadGuard()
{
    if (lock_fd < 0 || !held_)
        return;
    set_lock(F_UNLCK, kInitialisers);
    std::lock_guard<std::mutex> hold(holders_lock);
    publish(0, 0);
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
     * runs unlocked, and so do the calls above that make, change or
     * destroy session objects only (Makes). */
#define TRV_LOCK_ENTRY(fn) lock_entry<&CK_FUNCTION_LIST_3_0::fn, TRV_RPC_CALL_##fn>()
    TRV_LOCK_ENTRY(C_InitToken);
    TRV_LOCK_ENTRY(C_InitPIN);
    TRV_LOCK_ENTRY(C_SetPIN);
    TRV_LOCK_ENTRY(C_Login);
    TRV_LOCK_ENTRY(C_LoginUser);
    TRV_LOCK_ENTRY(C_Logout);
    TRV_LOCK_ENTRY(C_CloseSession);
    TRV_LOCK_ENTRY(C_CloseAllSessions);
    TRV_LOCK_ENTRY(C_CreateObject);
    TRV_LOCK_ENTRY(C_CopyObject);
    TRV_LOCK_ENTRY(C_DestroyObject);
    TRV_LOCK_ENTRY(C_SetAttributeValue);
    TRV_LOCK_ENTRY(C_GenerateKey);
    TRV_LOCK_ENTRY(C_GenerateKeyPair);
    TRV_LOCK_ENTRY(C_UnwrapKey);
    TRV_LOCK_ENTRY(C_DeriveKey);
#undef TRV_LOCK_ENTRY
    return reinterpret_cast<CK_FUNCTION_LIST_PTR>(&locked);
}
