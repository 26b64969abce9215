/*
 * The health endpoint (PKCS11_DAEMON_HEALTH=tcp://HOST:PORT): HTTP on a
 * port of its own, for a load balancer's checks and a metrics scraper.
 *
 *   GET /healthz  200 "ok" while the daemon can serve a new application,
 *                 503 with a one-line reason otherwise
 *   GET /readyz   the same, but 503 "shutting down" once a stop has begun,
 *                 so that a proxy sends new applications elsewhere
 *   GET /drainz   200 when /readyz is, 503 while the daemon does not
 *                 listen, and 404 with /readyz's reason otherwise: it
 *                 serves the applications it has but should get no new
 *                 one.  HAProxy's "http-check disable-on-404" takes 404 as
 *                 drain, and keeps sending an application's new
 *                 connections where its sessions are; on a 503 it would
 *                 send them elsewhere.
 *   GET /metrics  the counters in the Prometheus text format
 *
 * HTTP is GNU libmicrohttpd's, run without threads of its own: the main
 * thread polls the descriptor daemon_health_fd gives and calls
 * daemon_health_run, so the answers read the main process's state without
 * any lock, and a slow HTTP client never holds the main thread (the
 * library reads and writes without blocking).  Nor does it hold the
 * checkers out: a connection has 2 s to send a whole request (from its
 * start, or from its last answer), and beyond 32 connections a new one
 * takes the place of the one that has waited longest for its request.
 */
#ifndef TRV_DAEMON_HEALTH_H
#define TRV_DAEMON_HEALTH_H

#include <functional>
#include <string>

struct HealthSource {
    /* Why the daemon cannot serve a new application now, in one line;
     * empty when it can. */
    std::function<std::string(void)> unhealthy;
    /* True once a stop has begun. */
    std::function<bool(void)> stopping;
    /* False while the daemon takes no connection at all, not even of the
     * applications it serves. */
    std::function<bool(void)> listening;
    /* Appends the metrics. */
    std::function<void(std::string *out)> metrics;
};

/* Whether this build has the endpoint (libmicrohttpd was found). */
bool daemon_health_available(void);

/* Checks a PKCS11_DAEMON_HEALTH value: tcp://HOST[:PORT], HOST numeric.
 * False with the reason in `why`. */
bool daemon_health_check_address(const char *address, std::string *why);

/* Listens on `address` and logs "Health on: tcp://HOST:PORT"; false after
 * a warning. */
bool daemon_health_start(const char *address, const HealthSource &source);
/* The descriptor to wait on for readability; -1 when not serving. */
int daemon_health_fd(void);
/* The longest the main thread may wait before daemon_health_run is due
 * again (a connection's idle limit), in milliseconds; -1 for no limit. */
int daemon_health_timeout_ms(void);
/* Serves what has arrived, without blocking. */
void daemon_health_run(void);
void daemon_health_stop(void);

#endif
