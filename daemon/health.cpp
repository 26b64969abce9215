/*
 * Runs an HTTP server inside the caller's own event loop and answers from callbacks the caller
 * supplies. daemon_health_start opens the listening socket, keeps the callbacks and hands the
 * socket to libmicrohttpd. The caller then waits on daemon_health_fd, for no longer than
 * daemon_health_timeout_ms, and calls daemon_health_run, from which requests reach answer().
 * Without TRV_HAVE_MICROHTTPD the same functions are stubs that serve nothing.
 */
#include "health.h"

#include "address.h"
#include "trv-log.h"

#include <errno.h>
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

// Null while nothing is served. The descriptor, timeout, run and stop functions test it, so they
// may be called without an endpoint.
struct MHD_Daemon *server = nullptr;
HealthSource source;

/* Seconds an HTTP connection may stay idle; a check or a scrape takes
 * milliseconds. */
const unsigned kIdleSeconds = 10;
/* HTTP connections at once: checkers and scrapers are few. */
const unsigned kConnections = 32;

// Returns a non-blocking listening socket that the caller owns, or -1 after a warning.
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
    int sock = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    int one = 1;
    // SO_REUSEADDR lets a restarted daemon bind while connections of the previous one are still in
    // TIME_WAIT.
    if (sock < 0 || setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0 ||
        bind(sock, reinterpret_cast<struct sockaddr *>(&addr), len) < 0 || listen(sock, 16) < 0) {
        trv_rpc_warn("couldn't listen for health checks on %s: %s", address, strerror(errno));
        if (sock >= 0)
            close(sock);
        return -1;
    }
    // Asks for the address really bound, so the log shows the actual port even if the kernel chose
    // it.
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

MHD_Result answer(void *, struct MHD_Connection *connection, const char *url, const char *method, const char *,
                  const char *, size_t *upload_size, void **per_request)
{
    /* The first call for a request only announces it; a body, if one
     * comes, is ignored. */
    static int announced;
    // Only the address of `announced` matters: it marks a request as seen, and its value is never
    // read.
    if (*per_request != &announced) {
        *per_request = &announced;
        return MHD_YES;
    }
    // Setting the size to 0 tells the library the data was consumed. The reply waits for the later
    // call that brings no data.
    if (*upload_size) {
        *upload_size = 0;
        return MHD_YES;
    }
    const char *text = "text/plain; charset=utf-8";
    if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 && strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
        return reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD\n", text);
    bool drain = strcmp(url, "/drainz") == 0;
    bool ready = drain || strcmp(url, "/readyz") == 0;
    if (ready || strcmp(url, "/healthz") == 0) {
        // /healthz ignores a stop in progress and reports only unhealthy(). For the other two a
        // stop comes first, so "shutting down" hides any other reason.
        std::string why = ready && source.stopping() ? std::string("shutting down") : source.unhealthy();
        if (why.empty())
            return reply(connection, MHD_HTTP_OK, "ok\n", text);
        // For example, during a stop with the socket still listening, /drainz gives 404 and
        // /readyz 503; once listening() is false, both give 503.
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
    // Set before the server exists, because answer() calls through these pointers without a null
    // check.
    source = s;
    // The port argument is 0 because the listening socket is passed in. No threading flag is
    // given, so requests are handled only inside MHD_run.
    server = MHD_start_daemon(MHD_USE_EPOLL, 0, nullptr, nullptr, answer, nullptr, MHD_OPTION_LISTEN_SOCKET, sock,
                              MHD_OPTION_CONNECTION_LIMIT, kConnections, MHD_OPTION_CONNECTION_TIMEOUT,
                              kIdleSeconds, MHD_OPTION_END);
    if (!server) {
        trv_rpc_warn("couldn't start the health endpoint on %s", address);
        close(sock);
        return false;
    }
    return true;
}

int daemon_health_fd(void)
{
    if (!server)
        return -1;
    // The library's epoll descriptor becomes readable when any of its sockets has work, so the
    // caller needs to watch just this one.
    const union MHD_DaemonInfo *info = MHD_get_daemon_info(server, MHD_DAEMON_INFO_EPOLL_FD);
    return info ? info->epoll_fd : -1;
}

int daemon_health_timeout_ms(void)
{
    MHD_UNSIGNED_LONG_LONG ms;
    if (!server || MHD_get_timeout(server, &ms) != MHD_YES)
        return -1;
    // Capped at 1000 seconds so that the value fits an int; waking early does no harm.
    return ms > 1000000 ? 1000000 : (int)ms;
}

void daemon_health_run(void)
{
    if (server)
        MHD_run(server);
}

void daemon_health_stop(void)
{
    if (server)
        MHD_stop_daemon(server);
    // Makes a second stop, or a late run, do nothing instead of using the freed server.
    server = nullptr;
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
