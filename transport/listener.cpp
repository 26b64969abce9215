/*
 * The listening socket and the registry of connection threads.
 */
#include "dispatch.h"

#include "address.h"
#include "tls-server.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

CK_FUNCTION_LIST_PTR pkcs11_module = nullptr;
int pkcs11_socket = -1;
char pkcs11_socket_path[259] = "";
DispatchState *pkcs11_dispatchers = nullptr;
pthread_mutex_t pkcs11_dispatchers_mutex = PTHREAD_MUTEX_INITIALIZER;
bool pkcs11_layer_closing = false;

TrvSocketOptions trv_rpc_socket_options = {0600, false, 0};
unsigned trv_rpc_first_request_timeout = 10;
unsigned trv_rpc_write_timeout = 30;
unsigned trv_rpc_idle_timeout = 3600;
void (*trv_rpc_connection_ended)(void) = nullptr;

/* Whether the listener is a Unix-domain socket whose file must go at the
 * end, and which file it is: the file is removed only while it is still
 * the one this daemon bound. */
static bool pkcs11_socket_is_unix = false;
static dev_t pkcs11_socket_file_dev = 0;
static ino_t pkcs11_socket_file_ino = 0;

static void remove_socket_file(void)
{
    if (!pkcs11_socket_is_unix || !pkcs11_socket_path[0])
        return;
    struct stat st;
    if (lstat(pkcs11_socket_path, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == pkcs11_socket_file_dev &&
        st.st_ino == pkcs11_socket_file_ino)
        unlink(pkcs11_socket_path);
    pkcs11_socket_file_dev = 0;
    pkcs11_socket_file_ino = 0;
}

int64_t trv_rpc_first_request_deadline(void)
{
    return trv_rpc_monotonic_ns() + (int64_t)trv_rpc_first_request_timeout * 1000000000;
}

/* ----------------------------------------------------- accept back-off */

/* An accept or a thread start that fails for want of descriptors, threads
 * or memory fails again at once while the listener stays readable: the
 * loop leaves the listener alone for a moment instead of spinning, and the
 * warning is repeated at most once a second, with the count of those left
 * out. */
static const int64_t backoff_ns = (int64_t)TRV_RPC_ACCEPT_BACKOFF_MS * 1000000;
static int64_t backoff_until = 0;

static bool is_resource_shortage(int err)
{
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EAGAIN;
}

void trv_rpc_warn_limited(TrvRateLimit *limit, const char *what, const char *detail)
{
    int64_t now = trv_rpc_monotonic_ns();
    if (limit->last && now - limit->last < 1000000000) {
        limit->suppressed++;
        return;
    }
    if (limit->suppressed)
        trv_rpc_warn("%s: %s (%lu more since the last warning)", what, detail, limit->suppressed);
    else
        trv_rpc_warn("%s: %s", what, detail);
    limit->last = now;
    limit->suppressed = 0;
}

void trv_rpc_back_off(void)
{
    backoff_until = trv_rpc_monotonic_ns() + backoff_ns;
}

bool trv_rpc_accept_backing_off(void)
{
    return backoff_until && trv_rpc_monotonic_ns() < backoff_until;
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

static int fail_with_socket(int sock)
{
    if (sock != -1)
        close(sock);
    pkcs11_socket_path[0] = '\0';
    return -1;
}

/* A TCP listener for "tcp://" or "tls://" HOST[:PORT]: the socket, and
 * the address to bind in `addr`. */
static int inet_listener(const char *prefix, const TrvListenAddress &parsed, struct sockaddr_storage *addr,
                         socklen_t *addr_len)
{
    std::string why;
    if (!trv_rpc_resolve_listen_address(parsed, addr, addr_len, &why)) {
        trv_rpc_warn("bad inet address : %s: %s", prefix, why.c_str());
        return fail_with_socket(-1);
    }
    int sock = socket(addr->ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (sock < 0) {
        trv_rpc_warn("couldn't create pkcs11 socket: %s", strerror(errno));
        return fail_with_socket(-1);
    }
    int one = 1;
    if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) < 0 ||
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0) {
        trv_rpc_warn("couldn't create set pkcs11 socket options : %s", strerror(errno));
        return fail_with_socket(sock);
    }
    snprintf(pkcs11_socket_path, sizeof(pkcs11_socket_path), "%s", prefix);
    return sock;
}

/* Plain TCP that other hosts can reach serves the token to anyone who can
 * route to it, and every PIN crosses the network readable. */
static void warn_if_exposed(int sock, bool tls)
{
    struct sockaddr_storage bound;
    socklen_t len = sizeof(bound);
    if (tls || getsockname(sock, reinterpret_cast<struct sockaddr *>(&bound), &len) < 0 ||
        (bound.ss_family != AF_INET && bound.ss_family != AF_INET6) ||
        trv_rpc_is_loopback(reinterpret_cast<struct sockaddr *>(&bound)))
        return;
    trv_rpc_warn("plain tcp:// on %s: anyone who can reach this address can use the token, without "
                 "authentication, and PINs and keys cross the network unencrypted; tls:// authenticates both "
                 "ends and encrypts",
                 pkcs11_socket_path);
}

/* The address line of a bound TCP listener: "a.b.c.d:port" or
 * "[v6]:port", with "tls://" before it for TLS. */
static bool name_bound_address(int sock, bool tls)
{
    struct sockaddr_storage bound;
    socklen_t len = sizeof(bound);
    if (getsockname(sock, reinterpret_cast<struct sockaddr *>(&bound), &len) < 0) {
        trv_rpc_warn("getsockname failed on pkcs11 socket: %s: %s", pkcs11_socket_path, strerror(errno));
        return false;
    }
    std::string shown = trv_rpc_format_inet(reinterpret_cast<struct sockaddr *>(&bound));
    snprintf(pkcs11_socket_path, sizeof(pkcs11_socket_path), "%s%s", tls ? "tls://" : "", shown.c_str());
    return true;
}

/* What is at the socket file's path before the bind: nothing, a socket
 * that no daemon answers on (left by a run that ended without removing
 * it), or something that must not be touched. */
enum class SocketFileState { absent, stale, live, not_a_socket, unknown };

static SocketFileState probe_socket_file(const struct sockaddr_un *addr)
{
    struct stat st;
    if (lstat(addr->sun_path, &st) < 0)
        return errno == ENOENT ? SocketFileState::absent : SocketFileState::unknown;
    if (!S_ISSOCK(st.st_mode))
        return SocketFileState::not_a_socket;
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return SocketFileState::unknown;
    /* A daemon that listens accepts the connection at once (into its
     * backlog), even while it is busy; nothing is sent on it. */
    int rc = connect(probe, reinterpret_cast<const struct sockaddr *>(addr), sizeof(*addr));
    int err = errno;
    close(probe);
    if (rc == 0 || err == EAGAIN)
        return SocketFileState::live;
    return err == ECONNREFUSED ? SocketFileState::stale : SocketFileState::unknown;
}

/* A directory: the socket file "socket.pkcs11" in it. */
static int unix_listener(const char *prefix, struct sockaddr_un *addr)
{
    int full = snprintf(pkcs11_socket_path, sizeof(pkcs11_socket_path), "%s/socket.pkcs11", prefix);
    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        trv_rpc_warn("couldn't create pkcs11 socket: %s", strerror(errno));
        return fail_with_socket(-1);
    }
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    /* A path that does not fit is refused before anything is removed: cut
     * short it would name another file. */
    if (full < 0 || (size_t)full >= sizeof(pkcs11_socket_path) || (size_t)full >= sizeof(addr->sun_path)) {
        trv_rpc_warn("couldn't bind to pkcs11 socket: %s: %s", pkcs11_socket_path, strerror(ENAMETOOLONG));
        return fail_with_socket(sock);
    }
    memcpy(addr->sun_path, pkcs11_socket_path, (size_t)full + 1);
    /* Only a socket that no daemon answers on is replaced: a live daemon
     * keeps its socket, and a file that is not a socket is never deleted. */
    switch (probe_socket_file(addr)) {
    case SocketFileState::absent:
    case SocketFileState::unknown:
        break;
    case SocketFileState::stale:
        unlink(pkcs11_socket_path);
        break;
    case SocketFileState::live:
        trv_rpc_warn("another daemon is listening on %s: not starting", pkcs11_socket_path);
        return fail_with_socket(sock);
    case SocketFileState::not_a_socket:
        trv_rpc_warn("%s exists and is not a socket: not replacing it", pkcs11_socket_path);
        return fail_with_socket(sock);
    }
    return sock;
}

/* Binds the Unix-domain socket with the file mode the operator chose, never
 * wider because of the umask and never readable by others in between: the
 * file is created owner-only and widened before anyone can connect, since
 * connections are refused until listen. */
static int bind_unix(int sock, const struct sockaddr_un *addr)
{
    mode_t old = umask(0177);
    int rc = bind(sock, reinterpret_cast<const struct sockaddr *>(addr), sizeof(*addr));
    int err = errno;
    umask(old);
    if (rc < 0) {
        errno = err;
        return -1;
    }
    const TrvSocketOptions &o = trv_rpc_socket_options;
    if ((o.group_set && chown(addr->sun_path, (uid_t)-1, o.group) < 0) || chmod(addr->sun_path, o.mode) < 0) {
        err = errno;
        unlink(addr->sun_path);
        errno = err;
        return -1;
    }
    struct stat st;
    if (lstat(addr->sun_path, &st) == 0) {
        pkcs11_socket_file_dev = st.st_dev;
        pkcs11_socket_file_ino = st.st_ino;
    }
    return 0;
}

/* Says why an address cannot be listened on; false when it can. */
static bool refuse_address(const char *prefix, TrvAddressError error, const std::string &why)
{
    switch (error) {
    case TrvAddressError::none:
        return false;
    case TrvAddressError::empty:
        trv_rpc_warn("empty pkcs11 socket address: %s", why.c_str());
        break;
    case TrvAddressError::port:
        trv_rpc_warn("bad port in pkcs11 socket address : %s: %s", prefix, why.c_str());
        break;
    case TrvAddressError::syntax:
    case TrvAddressError::host:
        trv_rpc_warn("invalid syntax for pkcs11 socket : %s: %s", prefix, why.c_str());
        break;
    }
    return true;
}

int trv_rpc_listen(const char *prefix)
{
    TRV_ASSERT(prefix);
    TRV_ASSERT(pkcs11_socket == -1);
    TrvListenAddress parsed;
    std::string why;
    if (refuse_address(prefix, trv_rpc_parse_listen_address(prefix, &parsed, &why), why))
        return fail_with_socket(-1);
    union {
        struct sockaddr any;
        struct sockaddr_storage inet;
        struct sockaddr_un un;
    } addr;
    socklen_t addr_len = sizeof(addr.un);
    bool inet = parsed.scheme != TrvScheme::unix_socket;
    bool tls = parsed.scheme == TrvScheme::tls;
    int sock = inet ? inet_listener(prefix, parsed, &addr.inet, &addr_len) : unix_listener(prefix, &addr.un);
    if (sock < 0)
        return -1;

    int bound = inet ? bind(sock, &addr.any, addr_len) : bind_unix(sock, &addr.un);
    if (bound < 0) {
        trv_rpc_warn("couldn't bind to pkcs11 socket: %s: %s", pkcs11_socket_path, strerror(errno));
        return fail_with_socket(sock);
    }
    pkcs11_socket_is_unix = !inet;
    /* As long a queue as the system allows (net.core.somaxconn): with a
     * short one, a burst of clients overflows it, the kernel answers with
     * SYN cookies, and some of those connections are reset. */
    if (listen(sock, SOMAXCONN) < 0) {
        trv_rpc_warn("couldn't listen on pkcs11 socket: %s: %s", pkcs11_socket_path, strerror(errno));
        remove_socket_file();
        return fail_with_socket(sock);
    }
    if (inet && !name_bound_address(sock, tls))
        return fail_with_socket(sock);
    trv_rpc_log("Listening on: %s", pkcs11_socket_path);
    if (inet)
        warn_if_exposed(sock, tls);
    pkcs11_socket = sock;
    return sock;
}

int trv_rpc_listen_on(int sock, const char *address, bool tls)
{
    TRV_ASSERT(sock != -1);
    TRV_ASSERT(pkcs11_socket == -1);
    snprintf(pkcs11_socket_path, sizeof(pkcs11_socket_path), "%s%s", tls ? "tls://" : "", address);
    pkcs11_socket_is_unix = false;
    trv_rpc_log("Listening on: %s", pkcs11_socket_path);
    warn_if_exposed(sock, tls);
    pkcs11_socket = sock;
    return sock;
}

void trv_rpc_unlisten(void)
{
    if (pkcs11_socket != -1)
        close(pkcs11_socket);
    pkcs11_socket = -1;
    remove_socket_file();
    pkcs11_socket_is_unix = false;
    pkcs11_socket_path[0] = '\0';
}

int trv_rpc_layer_initialize(const char *prefix, CK_FUNCTION_LIST_PTR module)
{
    TRV_ASSERT(prefix);
    TRV_ASSERT(module);
    TRV_ASSERT(pkcs11_module == NULL);
    TRV_ASSERT(pkcs11_socket == -1);
    TRV_ASSERT(pkcs11_dispatchers == NULL);
    int sock = trv_rpc_listen(prefix);
    if (sock < 0)
        return -1;
    pkcs11_module = module;
    pkcs11_dispatchers = nullptr;
    return sock;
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
    while (ended-- > 0 && trv_rpc_connection_ended)
        trv_rpc_connection_ended();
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
