#include "health.h"

#include "address.h"
#include "socket.h"
#include "trv-log.h"

#include <errno.h>
#include <algorithm>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

bool daemon_health_check_address(const char *address, std::string *why)
{
    TrvListenAddress parsed;
    if (trv_rpc_parse_listen_address(address, &parsed, why) != TrvAddressError::none)
        return false;
    if (parsed.scheme != TrvScheme::tcp) {
        *why = "not a tcp://HOST[:PORT] address";
        return false;
    }
    // Resolved only to learn whether it can be; the result is dropped, and listen_on parses and
    // resolves the address again.
    struct sockaddr_storage addr;
    socklen_t len;
    return trv_rpc_resolve_listen_address(parsed, &addr, &len, why);
}

#ifdef TRV_HAVE_MICROHTTPD

#include <microhttpd.h>

namespace {

/* Seconds an HTTP connection may stay idle while an answer goes out; a
 * check or a scrape takes milliseconds. */
const unsigned kIdleSeconds = 10;
/* HTTP connections at once: checkers and scrapers are few.  Beyond this
 * many, a new connection takes the place of the one that has waited
 * longest for its request; the library holds the hard bound, a little
 * above, for connections that have not gone yet. */
const unsigned kConnections = 32;
const unsigned kMostConnections = 64;
/* How long a connection may take to send a whole request, from its start
 * or from its last answer; a checker sends its request at once. */
const int64_t kRequestNs = 2000000000;

/* An HTTP connection, from its start to its end; `waiting_since` is 0
 * while a request is answered. */
struct HttpClient {
    struct MHD_Connection *connection;
    int fd;
    int64_t waiting_since;
};

/* The endpoint: the library's daemon, what it reports, and its
 * connections, so that none that is slow to send its request keeps the
 * checkers out. */
struct Endpoint {
    struct MHD_Daemon *server = nullptr;
    HealthSource source;
    HttpClient clients[kMostConnections] = {};
    unsigned count = 0;
};
Endpoint endpoint;

/* Ends a connection from outside the library: it reads the end of the
 * stream, and closes the connection at its next turn. */
void cut(HttpClient &client)
{
    shutdown(client.fd, SHUT_RDWR);
    client.fd = -1;
    client.waiting_since = 0;
}

/* The connection that has waited longest for its request, or null. */
HttpClient *longest_waiting(Endpoint &e)
{
    HttpClient *oldest = nullptr;
    for (HttpClient &c : e.clients)
        if (c.connection && c.waiting_since && (!oldest || c.waiting_since < oldest->waiting_since))
            oldest = &c;
    return oldest;
}

HttpClient *client_of(struct MHD_Connection *connection)
{
    const union MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<HttpClient *>(info->socket_context) : nullptr;
}

/* A new connection takes a free record, and the place of the longest
 * waiting one when there are enough; each keeps its record to its end. */
void notify_connection(void *cls, struct MHD_Connection *connection, void **socket_context,
                       enum MHD_ConnectionNotificationCode code)
{
    Endpoint &e = *static_cast<Endpoint *>(cls);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        if (HttpClient *gone = static_cast<HttpClient *>(*socket_context)) {
            *gone = {};
            --e.count;
        }
        return;
    }
    *socket_context = nullptr;
    const union MHD_ConnectionInfo *fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (!fd)
        return;
    if (e.count >= kConnections)
        if (HttpClient *oldest = longest_waiting(e))
            cut(*oldest);
    for (HttpClient &c : e.clients)
        if (!c.connection) {
            c = {connection, fd->connect_fd, trv_rpc_monotonic_ns()};
            *socket_context = &c;
            ++e.count;
            return;
        }
    /* More than the library's own bound lets in: not kept. */
    shutdown(fd->connect_fd, SHUT_RDWR);
}

/* A request answered: the connection waits for its next one. */
void request_completed(void *, struct MHD_Connection *connection, void **, enum MHD_RequestTerminationCode)
{
    if (HttpClient *c = client_of(connection))
        if (c->fd >= 0 && !c->waiting_since)
            c->waiting_since = trv_rpc_monotonic_ns();
}

/* Cuts the connections that took too long over their request. */
void cut_late_requests(Endpoint &e, int64_t now)
{
    for (HttpClient &c : e.clients)
        if (c.connection && c.waiting_since && c.waiting_since + kRequestNs <= now)
            cut(c);
}

int listen_on(const char *address)
{
    TrvListenAddress parsed;
    std::string why;
    struct sockaddr_storage addr;
    socklen_t len;
    if (trv_rpc_parse_listen_address(address, &parsed, &why) != TrvAddressError::none ||
        !trv_rpc_resolve_listen_address(parsed, &addr, &len, &why)) {
        trv_rpc_warn("PKCS11_DAEMON_HEALTH: %s: %s", address, why.c_str());
        return -1;
    }
    /* The backlog as long as the system allows: while the library is at
     * its bound of connections, a checker waits in it instead of having
     * its connection dropped and tried again a second later. */
    int sock = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    int one = 1;
    if (sock < 0 || setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0 ||
        bind(sock, reinterpret_cast<struct sockaddr *>(&addr), len) < 0 || listen(sock, SOMAXCONN) < 0) {
        trv_rpc_warn("couldn't listen for health checks on %s: %s", address, strerror(errno));
        if (sock >= 0)
            close(sock);
        return -1;
    }
    len = sizeof(addr);
    getsockname(sock, reinterpret_cast<struct sockaddr *>(&addr), &len);
    trv_rpc_log("Health on: tcp://%s", trv_rpc_format_inet(reinterpret_cast<struct sockaddr *>(&addr)).c_str());
    return sock;
}

MHD_Result reply(struct MHD_Connection *connection, unsigned status, const std::string &body, const char *type)
{
    // The library sends the body after this function has returned, when the caller's string may be
    // gone, so it must take a copy.
    struct MHD_Response *response =
        MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_Result queued = MHD_queue_response(connection, status, response);
    // Drops only this function's reference; a queued response is kept by the library until it is
    // sent.
    MHD_destroy_response(response);
    return queued;
}

MHD_Result answer(void *cls, struct MHD_Connection *connection, const char *url, const char *method, const char *,
                  const char *, size_t *upload_size, void **per_request)
{
    /* The first call for a request only announces it; a body, if one
     * comes, is ignored. */
    static int announced;
    if (*per_request != &announced) {
        *per_request = &announced;
        return MHD_YES;
    }
    if (*upload_size) {
        *upload_size = 0;
        return MHD_YES;
    }
    /* The request is in: answering it is not waiting. */
    if (HttpClient *c = client_of(connection))
        c->waiting_since = 0;
    const HealthSource &source = static_cast<Endpoint *>(cls)->source;
    const char *text = "text/plain; charset=utf-8";
    if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 && strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
        return reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD\n", text);
    bool drain = strcmp(url, "/drainz") == 0;
    bool ready = drain || strcmp(url, "/readyz") == 0;
    if (ready || strcmp(url, "/healthz") == 0) {
        std::string why = ready && source.stopping() ? std::string("shutting down") : source.unhealthy();
        if (why.empty())
            return reply(connection, MHD_HTTP_OK, "ok\n", text);
        unsigned status = drain && source.listening() ? MHD_HTTP_NOT_FOUND : MHD_HTTP_SERVICE_UNAVAILABLE;
        return reply(connection, status, why + "\n", text);
    }
    if (strcmp(url, "/metrics") == 0) {
        std::string body;
        source.metrics(&body);
        return reply(connection, MHD_HTTP_OK, body, "text/plain; version=0.0.4; charset=utf-8");
    }
    return reply(connection, MHD_HTTP_NOT_FOUND, "not found: /healthz, /readyz, /drainz and /metrics are served\n",
                 text);
}

} // namespace

bool daemon_health_available(void)
{
    return true;
}

bool daemon_health_start(const char *address, const HealthSource &s)
{
    int sock = listen_on(address);
    if (sock < 0)
        return false;
    endpoint.source = s;
    endpoint.server =
        MHD_start_daemon(MHD_USE_EPOLL, 0, nullptr, nullptr, answer, &endpoint, MHD_OPTION_LISTEN_SOCKET, sock,
                         MHD_OPTION_CONNECTION_LIMIT, kMostConnections, MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
                         MHD_OPTION_NOTIFY_CONNECTION, notify_connection, &endpoint, MHD_OPTION_NOTIFY_COMPLETED,
                         request_completed, nullptr, MHD_OPTION_END);
    if (!endpoint.server) {
        trv_rpc_warn("couldn't start the health endpoint on %s", address);
        close(sock);
        return false;
    }
    return true;
}

int daemon_health_fd(void)
{
    if (!endpoint.server)
        return -1;
    const union MHD_DaemonInfo *info = MHD_get_daemon_info(endpoint.server, MHD_DAEMON_INFO_EPOLL_FD);
    return info ? info->epoll_fd : -1;
}

int daemon_health_timeout_ms(void)
{
    if (!endpoint.server)
        return -1;
    int64_t ms = -1;
    MHD_UNSIGNED_LONG_LONG library;
    if (MHD_get_timeout(endpoint.server, &library) == MHD_YES)
        ms = library > 1000000 ? 1000000 : (int64_t)library;
    /* The next request deadline. */
    if (HttpClient *oldest = longest_waiting(endpoint)) {
        int64_t left = std::max<int64_t>(oldest->waiting_since + kRequestNs - trv_rpc_monotonic_ns(), 0);
        if (ms < 0 || (left + 999999) / 1000000 < ms)
            ms = (left + 999999) / 1000000;
    }
    return (int)ms;
}

void daemon_health_run(void)
{
    if (!endpoint.server)
        return;
    cut_late_requests(endpoint, trv_rpc_monotonic_ns());
    MHD_run(endpoint.server);
}

void daemon_health_stop(void)
{
    if (endpoint.server)
        MHD_stop_daemon(endpoint.server);
    endpoint.server = nullptr;
}

#else

bool daemon_health_available(void)
{
    return false;
}

// Fails with a warning, so an endpoint that was asked for is not silently missing.
bool daemon_health_start(const char *, const HealthSource &)
{
    trv_rpc_warn("PKCS11_DAEMON_HEALTH: this daemon was built without libmicrohttpd");
    return false;
}

int daemon_health_fd(void)
{
    return -1;
}

int daemon_health_timeout_ms(void)
{
    return -1;
}

void daemon_health_run(void)
{
}

void daemon_health_stop(void)
{
}

#endif
