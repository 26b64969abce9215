#include "client-state.h"

#include "socket.h"

#include <mutex>
#include <string>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace trv_client {

namespace {

struct ClientState {
    std::mutex mu;
    bool initialized = false;
    bool initializing = false;
    bool finalizing = false;
    /* Goes up at every C_Initialize, C_Finalize and fork: a connection
     * opened under an older value belongs to a past initialisation. */
    uint64_t generation = 0;
    DaemonAddress address;
    /* PKCS11_DAEMON_SOCKET's daemons, `address` the one in use. */
    std::vector<DaemonAddress> addresses;
    size_t current = 0;
    uint64_t appid = 0;
    std::vector<Connection *> idle;
    /* Connections of this generation that calls hold or are opening now,
     * and the most that calls have held at once. */
    size_t busy = 0;
    size_t peak_busy = 0;
    std::vector<Connection *> waiting;
    SessionTable sessions;
    /* The connection the last C_Finalize kept (see state_keep), the
     * process, application and daemon it is for. */
    Connection *kept = nullptr;
    pid_t kept_pid = 0;
    uint64_t kept_appid = 0;
    std::string kept_address;
};

/* Never destroyed: an application thread may still be inside a call while
 * the process runs its exit handlers. */
ClientState &state()
{
    static ClientState *s = new ClientState;
    return *s;
}

/* As many idle connections are kept as calls have run at once, so that
 * threads that keep calling, even with pauses between their calls, find one
 * free instead of connecting again. */
size_t idle_limit(size_t peak_busy)
{
    size_t limit = peak_busy > kIdleConnectionsKept ? peak_busy : kIdleConnectionsKept;
    return limit < kIdleConnectionsMax ? limit : kIdleConnectionsMax;
}

/* Connections opened from here on belong to a new generation; the count of
 * busy ones, and the peak the idle limit follows, start again. */
void begin_generation(ClientState &s)
{
    ++s.generation;
    s.busy = 0;
    s.peak_busy = 0;
}

void count_borrowed(ClientState &s)
{
    if (++s.busy > s.peak_busy)
        s.peak_busy = s.busy;
}

/* Something that tells this thread from the others while it runs. */
const void *this_thread_mark()
{
    static thread_local char mark;
    return &mark;
}

/*
 * Takes the idle connection this thread used last, when it is there, or
 * else the one returned last.  A thread that keeps calling then keeps
 * talking to the same daemon thread, and the scheduler can keep the two
 * close to each other, instead of every call waking a thread that last
 * served someone else.
 */
Connection *take_idle(std::vector<Connection *> &idle)
{
    const void *mark = this_thread_mark();
    size_t pick = idle.size() - 1;
    for (size_t i = idle.size(); i-- > 0;)
        if (idle[i]->last_user == mark) {
            pick = i;
            break;
        }
    Connection *c = idle[pick];
    idle[pick] = idle.back();
    idle.pop_back();
    return c;
}

void close_all(std::vector<Connection *> &connections)
{
    for (Connection *c : connections)
        connection_close(c);
    connections.clear();
}

/*
 * After fork the child shares the parent's sockets; a word written on one
 * would land in the middle of the parent's conversation.  The child drops
 * them without a word (close only affects its own descriptors) and is not
 * initialised until it calls C_Initialize itself.  The prepare handler takes
 * the lock so that the child never inherits it held by a thread that does
 * not exist there.
 */
void before_fork()
{
    state().mu.lock();
    connections_before_fork();
}

void after_fork_in_parent()
{
    connections_after_fork_in_parent();
    state().mu.unlock();
}

void after_fork_in_child()
{
    ClientState &s = state();
    connections_after_fork_in_child();
    for (Connection *c : s.idle)
        connection_close(c);
    s.idle.clear();
    for (Connection *c : s.waiting)
        if (c->fd >= 0) {
            close(c->fd);
            c->fd = -1;
        }
    s.waiting.clear();
    s.sessions.clear();
    /* Its descriptor is closed already, with every open connection's. */
    connection_close(s.kept);
    s.kept = nullptr;
    s.initialized = false;
    s.initializing = false;
    s.finalizing = false;
    begin_generation(s);
    s.mu.unlock();
}

void register_fork_handlers()
{
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
}

} // namespace

CK_RV state_begin_initialize()
{
    register_fork_handlers();
    ClientState &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.initialized || s.initializing)
        return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    s.initializing = true;
    return CKR_OK;
}

void state_finish_initialize(bool ok, const std::vector<DaemonAddress> &addresses, size_t chosen, uint64_t appid,
                             Connection *first)
{
    ClientState &s = state();
    std::vector<Connection *> leftovers;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        s.initializing = false;
        leftovers.swap(s.idle);
        s.sessions.clear();
        if (ok) {
            begin_generation(s);
            s.initialized = true;
            s.addresses = addresses;
            s.current = chosen;
            s.address = addresses[chosen];
            s.appid = appid;
            first->generation = s.generation;
            s.idle.push_back(first);
        }
    }
    close_all(leftovers);
}

CK_RV state_begin_finalize(std::vector<CK_SESSION_HANDLE> *sessions, Connection **keep)
{
    ClientState &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.initialized || s.finalizing)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    s.finalizing = true;
    *sessions = s.sessions.all();
    if (!keep)
        return CKR_OK;
    *keep = nullptr;
    for (size_t i = s.idle.size(); i-- > 0;)
        if (s.idle[i]->features & TRV_RPC_FEATURE_REINIT) {
            *keep = s.idle[i];
            s.idle.erase(s.idle.begin() + (long)i);
            break;
        }
    return CKR_OK;
}

void state_finish_finalize()
{
    ClientState &s = state();
    std::vector<Connection *> idle;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        s.initialized = false;
        s.finalizing = false;
        begin_generation(s);
        s.sessions.clear();
        idle.swap(s.idle);
        /* The waiting threads own their connections; the shutdown wakes
         * them, and they find the generation changed.  Done under the lock
         * so that no waiter closes its socket in between. */
        for (Connection *c : s.waiting)
            connection_interrupt(c->fd);
        s.waiting.clear();
    }
    close_all(idle);
}

void state_keep(Connection *c)
{
    ClientState &s = state();
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (!s.initialized && !s.initializing && !s.kept) {
            s.kept = c;
            s.kept_pid = getpid();
            s.kept_appid = s.appid;
            s.kept_address = s.address.text;
            return;
        }
    }
    connection_close(c);
}

Connection *state_take_kept(uint64_t *appid, std::string *address)
{
    ClientState &s = state();
    Connection *c;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        c = s.kept;
        s.kept = nullptr;
        if (c && s.kept_pid == getpid()) {
            *appid = s.kept_appid;
            *address = s.kept_address;
            return c;
        }
    }
    /* Another process's: not a word on it. */
    if (c && c->fd >= 0) {
        close(c->fd);
        c->fd = -1;
    }
    connection_close(c);
    return nullptr;
}

void state_forget_kept()
{
    uint64_t appid;
    std::string address;
    connection_close(state_take_kept(&appid, &address));
}

bool state_is_initialized()
{
    ClientState &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.initialized;
}

/* The daemon closes a connection that has been idle for its idle
 * time-out (a second at the least), or has gone: a connection idle for
 * half a second is looked at before it is used, so that the call goes on
 * a live one instead of failing.  One poll, and only after a pause. */
bool closed_while_idle(const Connection *c)
{
    const int64_t pause_ns = 500000000;
    if (trv_rpc_monotonic_ns() - c->idle_since_ns < pause_ns)
        return false;
    struct pollfd p = {c->fd, POLLIN | POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0;
}

/* The daemon in use does not answer: the next of the list that does
 * serves the application from now on (its sessions and login stayed with
 * the one that went).  Null when none answers or there is no other. */
Connection *open_elsewhere(uint64_t generation, uint64_t appid, OpenResult *result)
{
    ClientState &s = state();
    std::vector<DaemonAddress> all;
    size_t from;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (s.generation != generation || s.addresses.size() < 2)
            return nullptr;
        all = s.addresses;
        from = s.current;
    }
    for (size_t k = 1; k < all.size(); ++k) {
        size_t i = (from + k) % all.size();
        Connection *c = connection_open(all[i], appid, result);
        if (!c)
            continue;
        std::lock_guard<std::mutex> lock(s.mu);
        if (s.generation == generation && (s.current == from || s.current == i)) {
            s.current = i;
            s.address = all[i];
            return c;
        }
        /* Another thread moved the application elsewhere meanwhile. */
        connection_close(c);
        return nullptr;
    }
    return nullptr;
}

CK_RV pool_borrow(Connection **out)
{
    ClientState &s = state();
    DaemonAddress address;
    uint64_t appid, generation;
    for (;;) {
        Connection *idle = nullptr;
        {
            std::lock_guard<std::mutex> lock(s.mu);
            if (!s.initialized)
                return CKR_CRYPTOKI_NOT_INITIALIZED;
            if (s.idle.empty())
                break;
            idle = take_idle(s.idle);
            count_borrowed(s);
        }
        /* Nothing may arrive on an idle connection but its end. */
        if (!closed_while_idle(idle)) {
            *out = idle;
            return CKR_OK;
        }
        {
            std::lock_guard<std::mutex> lock(s.mu);
            if (idle->generation == s.generation)
                --s.busy;
        }
        connection_close(idle);
    }
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (!s.initialized)
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        address = s.address;
        appid = s.appid;
        generation = s.generation;
        /* Counted as busy while it connects: a call that returns its
         * connection meanwhile finds room among the idle ones for it and
         * for the new one, instead of closing one that a later call would
         * have to open again. */
        count_borrowed(s);
    }

    OpenResult result;
    Connection *c = connection_open(address, appid, &result);
    if (!c && result.failure == OpenFailure::Connect)
        c = open_elsewhere(generation, appid, &result);
    if (!c) {
        std::lock_guard<std::mutex> lock(s.mu);
        if (s.generation == generation)
            --s.busy;
        return result.failure == OpenFailure::Memory ? CKR_HOST_MEMORY : CKR_DEVICE_ERROR;
    }
    c->generation = generation;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (s.initialized && s.generation == generation) {
            *out = c;
            return CKR_OK;
        }
    }
    connection_close(c);
    return CKR_CRYPTOKI_NOT_INITIALIZED;
}

void pool_release(Connection *c)
{
    ClientState &s = state();
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (s.initialized && c->generation == s.generation) {
            --s.busy;
            c->last_user = this_thread_mark();
            c->idle_since_ns = trv_rpc_monotonic_ns();
            if (s.idle.size() < idle_limit(s.peak_busy)) {
                s.idle.push_back(c);
                return;
            }
        }
    }
    connection_close(c);
}

void pool_discard(Connection *c)
{
    ClientState &s = state();
    std::vector<Connection *> idle;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (c->generation == s.generation) {
            --s.busy;
            idle.swap(s.idle);
        }
    }
    connection_close(c);
    close_all(idle);
}

bool waiter_register(Connection *c)
{
    ClientState &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.initialized || c->generation != s.generation)
        return false;
    s.waiting.push_back(c);
    return true;
}

bool waiter_unregister(Connection *c)
{
    ClientState &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    for (size_t i = 0; i < s.waiting.size(); ++i)
        if (s.waiting[i] == c) {
            s.waiting.erase(s.waiting.begin() + (long)i);
            break;
        }
    return s.initialized && c->generation == s.generation;
}

void sessions_add(CK_SESSION_HANDLE handle, const SessionRecord &record)
{
    ClientState &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.initialized)
        s.sessions.add(handle, record);
}

void sessions_remove(CK_SESSION_HANDLE handle)
{
    ClientState &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.sessions.remove(handle);
}

std::vector<CK_SESSION_HANDLE> sessions_on_slot(CK_SLOT_ID slot)
{
    ClientState &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.sessions.on_slot(slot);
}

void sessions_set_message_mechanism(CK_SESSION_HANDLE handle, int op, CK_MECHANISM_TYPE mechanism)
{
    ClientState &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (SessionRecord *record = s.sessions.find(handle))
        record->message[op] = mechanism;
}

CK_MECHANISM_TYPE sessions_message_mechanism(CK_SESSION_HANDLE handle, int op)
{
    ClientState &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    SessionRecord *record = s.sessions.find(handle);
    return record ? record->message[op] : CK_UNAVAILABLE_INFORMATION;
}

} // namespace trv_client
