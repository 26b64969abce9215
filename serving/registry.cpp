/*
 * The registry of connection threads: a thread started for each connection
 * accepted or handed over, found by the threads that must know of the
 * others (the last connection's clean-up, C_Finalize), watched for clients
 * that hang up while their thread is in the module, and joined at the end.
 */
#include "registry.h"

#include "connection.h"
#include "listener.h"
#include "peer.h"
#include "policy.h"
#include "rate-limit.h"
#include "socket.h"
#include "tls-server.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

CK_FUNCTION_LIST_PTR pkcs11_module = nullptr;
std::atomic<bool> pkcs11_module_finalized{false};
DispatchState *pkcs11_dispatchers = nullptr;
pthread_mutex_t pkcs11_dispatchers_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t pkcs11_dispatcher_closed = PTHREAD_COND_INITIALIZER;
bool pkcs11_layer_closing = false;

int64_t trv_rpc_first_request_deadline(void)
{
    unsigned seconds = trv_rpc_serving_policy().first_request_timeout;
    return seconds ? trv_rpc_monotonic_ns() + (int64_t)seconds * 1000000000 : 0;
}

/* An accept or a thread start that fails for want of descriptors, threads
 * or memory fails again at once: the accept loop backs off. */
static bool is_resource_shortage(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EAGAIN;
}

static void accept_failed(int err)
{
    static TrvRateLimit limit;
    if (err == EINTR || err == ECONNABORTED || err == EWOULDBLOCK)
        return;
    if (is_resource_shortage(err))
        trv_rpc_back_off();
    trv_rpc_warn_limited(&limit, "cannot accept pkcs11 connection", strerror(err));
}

/* Starts the entry's thread and links the entry into the registry.  The
 * thread is started outside the lock: a thread that ends at once only
 * marks its entry, which is then linked already finished. */
static int start_connection(DispatchState *ds)
{
    static TrvRateLimit limit;
    int error = pthread_create(&ds->thread, nullptr, run_dispatch_thread, &ds->cs);
    if (error) {
        if (is_resource_shortage(error))
            trv_rpc_back_off();
        trv_rpc_warn_limited(&limit, "couldn't start thread", strerror(error));
        trv_rpc_tls_free(ds->cs.tls);
        close(ds->socket);
        free(ds);
        return 0;
    }
    pthread_mutex_lock(&pkcs11_dispatchers_mutex);
    ds->next = pkcs11_dispatchers;
    pkcs11_dispatchers = ds;
    pthread_mutex_unlock(&pkcs11_dispatchers_mutex);
    return 1;
}

static bool entry_finished(DispatchState *ds)
{
    return ds->finished.load(std::memory_order_acquire);
}

void trv_rpc_layer_attach(CK_FUNCTION_LIST_PTR module)
{
    TRV_ASSERT(module);
    TRV_ASSERT(pkcs11_module == NULL);
    TRV_ASSERT(pkcs11_dispatchers == NULL);
    pkcs11_module = module;
}

/* Joins the threads of a list of entries taken out of the registry, and
 * frees the entries. */
static void join_and_free(DispatchState *list)
{
    while (list) {
        DispatchState *ds = list;
        list = ds->next;
        pthread_join(ds->thread, nullptr);
        free(ds);
    }
}

unsigned trv_rpc_layer_open_connections(void)
{
    unsigned open = 0;
    pthread_mutex_lock(&pkcs11_dispatchers_mutex);
    for (DispatchState *ds = pkcs11_dispatchers; ds; ds = ds->next)
        open += ds->socket != -1;
    pthread_mutex_unlock(&pkcs11_dispatchers_mutex);
    return open;
}

/* Joins and frees the entries of connection threads that have finished
 * all their work.  Entries are unlinked under the registry lock and joined
 * without it; a thread still busy with the end-of-connection clean-up is
 * left for a later pass, so a slow module never holds up the caller. */
void trv_rpc_layer_reap(void)
{
    DispatchState *done = nullptr;
    pthread_mutex_lock(&pkcs11_dispatchers_mutex);
    DispatchState **link = &pkcs11_dispatchers;
    while (*link) {
        DispatchState *ds = *link;
        if (ds->socket == -1 && entry_finished(ds)) {
            *link = ds->next;
            ds->next = done;
            done = ds;
        } else {
            link = &ds->next;
        }
    }
    pthread_mutex_unlock(&pkcs11_dispatchers_mutex);
    join_and_free(done);
}

/* A zero-filled registry entry for a connection; null (the socket closed,
 * after a warning) when there is no memory for it. */
static DispatchState *new_entry(int sock, int64_t first_request_deadline)
{
    DispatchState *ds = static_cast<DispatchState *>(calloc(1, sizeof(DispatchState)));
    if (!ds) {
        trv_rpc_warn("out of memory");
        close(sock);
        return nullptr;
    }
    ds->socket = sock;
    ds->cs.sock = sock;
    ds->first_request_deadline = first_request_deadline;
    return ds;
}

int trv_rpc_layer_adopt(int sock, uint64_t appid, int64_t first_request_deadline, const TrvTlsKeys *tls)
{
    trv_rpc_layer_reap();
    DispatchState *ds = new_entry(sock, first_request_deadline);
    if (!ds)
        return 0;
    ds->cs.appid = appid;
    ds->appid_known = true;
    if (tls) {
        ds->cs.tls = trv_rpc_tls_adopt(sock, *tls);
        if (!ds->cs.tls) {
            close(sock);
            free(ds);
            return 0;
        }
    }
    return start_connection(ds);
}

void trv_rpc_layer_accept(void)
{
    TRV_ASSERT(pkcs11_socket != -1);
    trv_rpc_layer_reap();

    int sock = accept4(pkcs11_socket, nullptr, nullptr, SOCK_CLOEXEC);
    if (sock < 0) {
        accept_failed(errno);
        return;
    }
    if (!trv_rpc_peer_admit(sock)) {
        close(sock);
        return;
    }
    DispatchState *ds = new_entry(sock, trv_rpc_first_request_deadline());
    if (ds)
        start_connection(ds);
}

/* The entries trv_rpc_layer_shut_down took out of the registry, for
 * trv_rpc_layer_uninitialize to join. */
static DispatchState *closing_entries = nullptr;

void trv_rpc_layer_shut_down(void)
{
    if (!pkcs11_module)
        return;
    trv_rpc_unlisten();

    /* Take every entry out of the registry and shut its socket down under
     * the lock (a thread closes its socket under the same lock, so no closed
     * descriptor is shut down); they are joined without it: a thread may
     * need the lock to finish, inside C_Finalize or at its end. */
    pthread_mutex_lock(&pkcs11_dispatchers_mutex);
    pkcs11_layer_closing = true;
    DispatchState **tail = &closing_entries;
    while (*tail)
        tail = &(*tail)->next;
    *tail = pkcs11_dispatchers;
    pkcs11_dispatchers = nullptr;
    for (DispatchState *ds = closing_entries; ds; ds = ds->next)
        if (ds->socket != -1)
            shutdown(ds->socket, SHUT_RDWR);
    pthread_mutex_unlock(&pkcs11_dispatchers_mutex);
}

void trv_rpc_layer_join_all_but_slot_waits(void)
{
    for (;;) {
        /* The list is this thread's alone since the shut-down. */
        DispatchState **link = &closing_entries;
        DispatchState *done = nullptr;
        bool busy = false;
        while (*link) {
            DispatchState *ds = *link;
            if (entry_finished(ds)) {
                *link = ds->next;
                ds->next = done;
                done = ds;
                continue;
            }
            busy |= !ds->cs.in_slot_wait.load();
            link = &ds->next;
        }
        join_and_free(done);
        if (!busy)
            return;
        /* Threads that finish a call whose socket is shut are a matter of
         * milliseconds. */
        const struct timespec step = {0, 2 * 1000000L};
        nanosleep(&step, nullptr);
    }
}

bool trv_rpc_layer_wait_finished(int64_t bound_ns)
{
    const int64_t until = trv_rpc_monotonic_ns() + bound_ns;
    for (;;) {
        bool all = true;
        for (DispatchState *ds = closing_entries; ds && all; ds = ds->next)
            all = entry_finished(ds);
        if (all)
            return true;
        if (trv_rpc_monotonic_ns() >= until)
            return false;
        const struct timespec step = {0, 2 * 1000000L};
        nanosleep(&step, nullptr);
    }
}

void trv_rpc_layer_watch(std::vector<struct pollfd> *fds)
{
    pthread_mutex_lock(&pkcs11_dispatchers_mutex);
    for (const DispatchState *ds = pkcs11_dispatchers; ds; ds = ds->next)
        if (ds->socket != -1 && !ds->end_reported.load(std::memory_order_relaxed))
            fds->push_back({ds->socket, POLLRDHUP, 0});
    pthread_mutex_unlock(&pkcs11_dispatchers_mutex);
}

void trv_rpc_layer_note_hangups(const struct pollfd *fds, size_t count)
{
    unsigned ended = 0;
    pthread_mutex_lock(&pkcs11_dispatchers_mutex);
    for (size_t i = 0; i < count; ++i) {
        if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)))
            continue;
        /* The descriptor is the entry's only while the entry still holds
         * it: a thread closes it and marks the entry under this lock. */
        for (DispatchState *ds = pkcs11_dispatchers; ds; ds = ds->next)
            if (ds->socket == fds[i].fd && !ds->end_reported.exchange(true))
                ++ended;
    }
    pthread_mutex_unlock(&pkcs11_dispatchers_mutex);
    void (*connection_ended)(void) = trv_rpc_serving_policy().connection_ended;
    while (ended-- > 0 && connection_ended)
        connection_ended();
}

void trv_rpc_layer_uninitialize(void)
{
    if (!pkcs11_module)
        return;
    trv_rpc_layer_shut_down();
    DispatchState *entries = closing_entries;
    closing_entries = nullptr;
    join_and_free(entries);
    pthread_mutex_lock(&pkcs11_dispatchers_mutex);
    pkcs11_layer_closing = false;
    pthread_mutex_unlock(&pkcs11_dispatchers_mutex);
    pkcs11_module = nullptr;
}
