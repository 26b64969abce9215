/*
 * The listening socket and the registry of connection threads.
 */
#include "trv-rpc-dispatch.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

CK_FUNCTION_LIST_PTR pkcs11_module = nullptr;
int pkcs11_socket = -1;
char pkcs11_socket_path[259] = "";
DispatchState *pkcs11_dispatchers = nullptr;
pthread_mutex_t pkcs11_dispatchers_mutex = PTHREAD_MUTEX_INITIALIZER;
bool pkcs11_layer_closing = false;

/* Whether the listener is a Unix-domain socket whose file must go at the
 * end. */
static bool pkcs11_socket_is_unix = false;

static int fail_with_socket(int sock)
{
    if (sock != -1)
        close(sock);
    pkcs11_socket_path[0] = '\0';
    return -1;
}

/* "tcp://" host [":" port]: a numeric IPv4 host, a port in strtol's base 0
 * of which the low 16 bits count. */
static int tcp_listener(const char *prefix, struct sockaddr_in *addr)
{
    char *copy = strdup(prefix + 6);
    if (!copy) {
        trv_rpc_warn("invalid syntax for pkcs11 socket : %s", prefix);
        return -1;
    }
    char *colon = strchr(copy, ':');
    long port = 0;
    if (colon) {
        *colon = '\0';
        port = strtol(colon + 1, nullptr, 0);
    }

    int sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (sock < 0) {
        trv_rpc_warn("couldn't create pkcs11 socket: %s", strerror(errno));
        free(copy);
        return -1;
    }
    int one = 1;
    if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) < 0 ||
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0) {
        trv_rpc_warn("couldn't create set pkcs11 socket options : %s", strerror(errno));
        free(copy);
        return fail_with_socket(sock);
    }
    memset(addr, 0, sizeof(*addr));
    addr->sin_family = AF_INET;
    addr->sin_port = htons((uint16_t)(port & 0xffff));
    if (!inet_aton(copy, &addr->sin_addr)) {
        trv_rpc_warn("bad inet address : %s", copy);
        free(copy);
        return fail_with_socket(sock);
    }
    free(copy);
    snprintf(pkcs11_socket_path, sizeof(pkcs11_socket_path), "%s", prefix);
    return sock;
}

/* A directory: the socket file "socket.pkcs11" in it. */
static int unix_listener(const char *prefix, struct sockaddr_un *addr)
{
    int full = snprintf(pkcs11_socket_path, sizeof(pkcs11_socket_path), "%s/socket.pkcs11", prefix);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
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
    unlink(pkcs11_socket_path);
    memcpy(addr->sun_path, pkcs11_socket_path, (size_t)full + 1);
    return sock;
}

int trv_rpc_layer_initialize(const char *prefix, CK_FUNCTION_LIST_PTR module)
{
    TRV_ASSERT(prefix);
    TRV_ASSERT(module);
    TRV_ASSERT(pkcs11_module == NULL);
    TRV_ASSERT(pkcs11_socket == -1);
    TRV_ASSERT(pkcs11_dispatchers == NULL);

    union {
        struct sockaddr any;
        struct sockaddr_in in;
        struct sockaddr_un un;
    } addr;
    socklen_t addr_len;
    int sock;
    bool tcp = strncmp(prefix, "tcp://", 6) == 0;
    if (tcp) {
        sock = tcp_listener(prefix, &addr.in);
        addr_len = sizeof(addr.in);
    } else {
        sock = unix_listener(prefix, &addr.un);
        addr_len = sizeof(addr.un);
    }
    if (sock < 0)
        return -1;

    if (bind(sock, &addr.any, addr_len) < 0) {
        trv_rpc_warn("couldn't bind to pkcs11 socket: %s: %s", pkcs11_socket_path, strerror(errno));
        return fail_with_socket(sock);
    }
    if (listen(sock, 128) < 0) {
        trv_rpc_warn("couldn't listen on pkcs11 socket: %s: %s", pkcs11_socket_path, strerror(errno));
        return fail_with_socket(sock);
    }
    if (tcp) {
        struct sockaddr_in bound;
        socklen_t len = sizeof(bound);
        if (getsockname(sock, reinterpret_cast<struct sockaddr *>(&bound), &len) < 0) {
            trv_rpc_warn("getsockname failed on pkcs11 socket: %s: %s", pkcs11_socket_path, strerror(errno));
            return fail_with_socket(sock);
        }
        snprintf(pkcs11_socket_path, sizeof(pkcs11_socket_path), "%s:%d", inet_ntoa(bound.sin_addr),
                 ntohs(bound.sin_port));
    }
    trv_rpc_log("Listening on: %s\n", pkcs11_socket_path);

    pkcs11_module = module;
    pkcs11_socket = sock;
    pkcs11_socket_is_unix = !tcp;
    pkcs11_dispatchers = nullptr;
    return sock;
}

/* Joins and frees the entries of finished connection threads.  Called with
 * the registry lock held; a finished thread no longer needs the lock. */
static void reap_finished(void)
{
    DispatchState **link = &pkcs11_dispatchers;
    while (*link) {
        DispatchState *ds = *link;
        if (ds->socket == -1) {
            pthread_join(ds->thread, nullptr);
            *link = ds->next;
            free(ds);
        } else {
            link = &ds->next;
        }
    }
}

void trv_rpc_layer_accept(void)
{
    TRV_ASSERT(pkcs11_socket != -1);
    pthread_mutex_lock(&pkcs11_dispatchers_mutex);
    reap_finished();

    int sock = accept(pkcs11_socket, nullptr, nullptr);
    if (sock < 0) {
        trv_rpc_warn("cannot accept pkcs11 connection: %s", strerror(errno));
        pthread_mutex_unlock(&pkcs11_dispatchers_mutex);
        return;
    }
    DispatchState *ds = static_cast<DispatchState *>(calloc(1, sizeof(DispatchState)));
    if (!ds) {
        trv_rpc_warn("out of memory");
        close(sock);
        pthread_mutex_unlock(&pkcs11_dispatchers_mutex);
        return;
    }
    ds->socket = sock;
    ds->cs.sock = sock;
    int error = pthread_create(&ds->thread, nullptr, run_dispatch_thread, &ds->cs);
    if (error) {
        trv_rpc_warn("couldn't start thread: %s", strerror(error));
        close(sock);
        free(ds);
    } else {
        ds->next = pkcs11_dispatchers;
        pkcs11_dispatchers = ds;
    }
    pthread_mutex_unlock(&pkcs11_dispatchers_mutex);
}

void trv_rpc_layer_uninitialize(void)
{
    if (!pkcs11_module)
        return;
    if (pkcs11_socket != -1)
        close(pkcs11_socket);
    pkcs11_socket = -1;
    if (pkcs11_socket_is_unix && pkcs11_socket_path[0])
        unlink(pkcs11_socket_path);
    pkcs11_socket_path[0] = '\0';

    /* Take every entry out of the registry and shut its socket down under
     * the lock (a thread closes its socket under the same lock, so no closed
     * descriptor is shut down), then join without it: a thread may need the
     * lock to finish, inside C_Finalize or at its end. */
    pthread_mutex_lock(&pkcs11_dispatchers_mutex);
    pkcs11_layer_closing = true;
    DispatchState *entries = pkcs11_dispatchers;
    pkcs11_dispatchers = nullptr;
    for (DispatchState *ds = entries; ds; ds = ds->next)
        if (ds->socket != -1)
            shutdown(ds->socket, SHUT_RDWR);
    pthread_mutex_unlock(&pkcs11_dispatchers_mutex);

    while (entries) {
        DispatchState *ds = entries;
        entries = ds->next;
        pthread_join(ds->thread, nullptr);
        free(ds);
    }
    pthread_mutex_lock(&pkcs11_dispatchers_mutex);
    pkcs11_layer_closing = false;
    pthread_mutex_unlock(&pkcs11_dispatchers_mutex);
    pkcs11_module = nullptr;
}
