/*
 * The main process under application isolation.
 *
 * An application is the pair (peer identity, 8-byte application id): the
 * peer's uid on a Unix-domain socket, its address on TCP.  Each application
 * is served by a worker process of its own, with its own instance of the
 * module, so one application never reaches another's sessions or login,
 * and a module that crashes takes down one application only.
 *
 * This process never loads the module.  It accepts connections, checks the
 * peer, reads the application id without ever blocking on one client, and
 * hands the connection's descriptor to the application's worker; from then
 * on the worker serves it directly.  Spare workers, their module already
 * loaded, waits for the next new application.  A worker's channel tells
 * this process when the worker is ready and when each of its connections
 * ends; when the last one has ended the channel is closed and the worker
 * finalises its module and exits.
 *
 * A spare's C_Initialize never overlaps another application's calls that
 * may change the token (some modules keep what they read of the token at
 * C_Initialize): the workers share a lock for that (token-lock.h), and a
 * spare initialises at once under it.  Without the lock (it could not be
 * made), a spare initialises at once only when it is the only worker and
 * no application is served, otherwise with its application's first
 * connection (worker.cpp).  Whether this process has yet heard that an
 * application ended plays no part either way: an application that follows
 * another one sees the token as that one left it.
 */
#include "channel.h"
#include "peer-limits.h"
#include "id-digest.h"
#include "memory-ledger.h"
#include "stop.h"
#include "process-limits.h"
#include "health.h"
#include "process.h"
#include "reload.h"
#include "scrape.h"
#include "serving-setup.h"
#include "systemd.h"
#include "tls-setup.h"
#include "token-lock.h"
#include "dispatch.h"
#include "keepalive.h"
#include "peer.h"

#include <openssl/crypto.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <new>
#include <memory>
#include <string>
#include <vector>

extern char **environ;

namespace {

/* A connection whose application id has not fully arrived. */
struct Pending {
    int fd = -1;
    /* By when the application id must be in, and the first request. */
    int64_t id_deadline = 0;
    int64_t deadline = 0;
    TrvPeer peer;
    std::string peer_key;
    unsigned char id[8] = {};
    size_t got = 0;
};

/* A connection on its way to a worker (or the handshake process) that is
 * not ready yet. */
struct Handover {
    int fd;
    ChannelMessage msg;
};

struct Worker {
    pid_t pid = -1;
    int control = -1;
    /* The module is loaded: connections may be handed over. */
    bool ready = false;
    /* What its INITIALIZED said of the slots it serves. */
    uint32_t served_slots = CHANNEL_EVERY_SLOT;
    /* Told to initialise its module before any connection. */
    bool initialize_sent = false;
    /* The module is initialised. */
    bool initialized = false;
    /* The application it serves; empty for the spare. */
    std::string key;
    std::string label;
    std::string peer_key;
    /* Connections handed over (or queued) that have not ended yet. */
    unsigned connections = 0;
    /* Connections not handed over yet: the worker is not ready, or its
     * channel is full (the worker is stopped or slow); sent as the channel
     * takes them, never waited for.  At most `connections` long. */
    std::vector<Handover> queued;
    /* The channel is closed: the worker is finalising and will exit. */
    bool retiring = false;
    /* When it was started, CLOCK_MONOTONIC nanoseconds. */
    int64_t started = 0;
    /* Its counters, shared with it; null without metrics. */
    TrvMetricsPage *metrics = nullptr;
    /* Readable once a retiring worker has exited, so that it is reaped (and
     * the spare may initialise) at once; -1 where the system has none. */
    int exited = -1;
    /* The handshake process of tls://, not an application's worker. */
    bool handshakes = false;
};

DaemonSettings *settings;
std::vector<std::unique_ptr<Worker>> workers;
std::map<std::string, Worker *> applications;
/* Spare workers (PKCS11_DAEMON_SPARE_WORKERS of them), oldest first. */
std::vector<Worker *> spares;
std::vector<Pending> pending;
/* Per peer: connections in `pending`, applications in `applications`. */
PeerTally pending_of;
PeerTally applications_of;
/* What the task limit leaves for connections (each is a thread of a
 * worker): in all, and for one peer, which may take no more than half. */
uint64_t connection_budget = UINT64_MAX;
/* PKCS11_DAEMON_MAX_PENDING, or less where the descriptor limit is lower. */
unsigned max_pending = 0;
uint64_t peer_connection_budget = UINT64_MAX;
/* After a spare that failed to start, the next is started no sooner. */
int64_t spare_retry_at = 0;
const int64_t spare_retry_ns = 1000000000;

/* For the health endpoint: what ended workers counted, and the figures
 * only this process has. */
TrvMetricsTotals ended_totals;
uint64_t worker_starts = 0;
uint64_t worker_crashes = 0;
/* A stop has begun and waits for the applications to end (until
 * drain_until, CLOCK_MONOTONIC nanoseconds). */
bool draining = false;
int64_t drain_until = 0;

/* What tells applications apart; never printed, since over TCP the id
 * is what another client would need to reach the application. */
std::string application_key(const TrvPeer &peer, uint64_t appid)
{
    return trv_rpc_peer_identity(peer) + " id " + std::to_string(appid);
}

/* The application in log lines: its id as a short digest. */
std::string application_label(const TrvPeer &peer, uint64_t appid)
{
    return trv_rpc_peer_identity(peer) + " id " + daemon_id_digest(appid);
}

/* This program's file, opened at start-up: workers run this very binary
 * even if the file has been replaced since (a package upgrade). */
int self_binary = -1;
std::string self_path;

bool open_self(void)
{
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0)
        return false;
    path[n] = '\0';
    int fd = open(path, O_PATH | O_CLOEXEC);
    if (fd < 0)
        return false;
    /* Kept clear of descriptors 3 to 5, where a new worker's channel, the
     * memory ledger and the token lock go before this descriptor is used
     * to start it, and low: a worker gets no descriptor but those and the
     * standard three, and the ones between are closed one by one. */
    self_binary = fcntl(fd, F_DUPFD_CLOEXEC, 6);
    close(fd);
    if (self_binary < 0)
        return false;
    self_path = "/proc/self/fd/" + std::to_string(self_binary);
    return true;
}

/* With metrics kept, gives a new worker its page: the first message on its
 * channel, read before any connection. */
void share_metrics(Worker *w)
{
    if (!trv_rpc_metrics)
        return;
    int fd;
    w->metrics = trv_rpc_metrics_new_shared(&fd);
    if (!w->metrics) {
        trv_rpc_warn("couldn't share a metrics page with worker %d: %s", (int)w->pid, strerror(errno));
        return;
    }
    ChannelMessage msg = {};
    msg.kind = CHANNEL_METRICS;
    if (!channel_send(w->control, msg, fd))
        trv_rpc_warn("couldn't share a metrics page with worker %d: %s", (int)w->pid, strerror(errno));
    close(fd);
}

/* What an ended worker counted stays in the totals. */
void keep_counts(Worker *w)
{
    if (!w->metrics)
        return;
    trv_rpc_metrics_add(*w->metrics, true, &ended_totals);
    trv_rpc_metrics_unmap(w->metrics);
    w->metrics = nullptr;
}

/* Starts a worker: this program again, in its worker role, with the
 * channel as descriptor 3. */
/* What the requests of all the workers hold (memory-ledger.h). */
int memory_ledger = -1;
/* The lock that keeps a worker's C_Initialize apart from the other
 * workers' calls that change the token (token-lock.h). */
int token_lock = -1;

/* What the main loop polls, and the workers among it.  Room is made as a
 * connection or a worker is added, where memory that runs out costs that
 * one only: the loop itself never allocates on its way to the wait. */
std::vector<struct pollfd> poll_set;
std::vector<Worker *> polled_set;

/* Room for `needed` elements, grown as push_back grows it. */
template <typename V> void make_room(V &v, size_t needed)
{
    if (v.capacity() < needed)
        v.reserve(std::max(needed, 2 * v.capacity()));
}

void make_poll_room(size_t pending_count, size_t worker_count)
{
    make_room(poll_set, 2 + pending_count + 2 * worker_count);
    make_room(polled_set, worker_count);
}

/* Everything that takes memory comes before the worker is started: memory
 * that runs out leaves neither a descriptor nor a process behind. */
Worker *start_worker(bool handshakes)
{
    std::string max_request = "--max-request=" + std::to_string(settings->max_request);
    /* Its settings are what this process read, the file's included, and its
     * log level the one SIGHUP last set. */
    std::string log_level = "--log=" + std::string(daemon_log_level_name(settings->log_level));
    std::string timeout = "--first-request-timeout=" + std::to_string(settings->first_request_timeout);
    std::vector<char *> argv = {const_cast<char *>("trv-rpc-daemon-standalone"), const_cast<char *>(handshakes ? "--handshake-fd=3" : "--worker-fd=3"),
                                const_cast<char *>(max_request.c_str()), const_cast<char *>(timeout.c_str())};
    /* The daemon's memory total, shared as descriptor 4. */
    bool ledger = memory_ledger >= 0 && !handshakes;
    if (ledger)
        argv.push_back(const_cast<char *>("--memory-ledger-fd=4"));
    /* The token lock, as descriptor 5. */
    bool locked = token_lock >= 0 && !handshakes;
    if (locked)
        argv.push_back(const_cast<char *>("--token-lock-fd=5"));
    /* The worker runs with the options the daemon was given (its log's,
     * its tokens'); the environment it inherits. */
    for (const std::string &option : settings->options)
        argv.push_back(const_cast<char *>(option.c_str()));
    argv.push_back(const_cast<char *>("--settings-file="));
    argv.push_back(const_cast<char *>(log_level.c_str()));
    argv.push_back(const_cast<char *>(settings->module.c_str()));
    argv.push_back(nullptr);
    auto w = std::make_unique<Worker>();
    make_room(workers, workers.size() + 1);
    make_poll_room(pending.size(), workers.size() + 1);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) < 0) {
        trv_rpc_warn("couldn't start a worker: %s", strerror(errno));
        return nullptr;
    }
    /* The child's end becomes descriptor 3 without close-on-exec; if it is
     * 3 already, dup2 would leave the flag set. */
    if (pair[1] == 3) {
        int moved = fcntl(pair[1], F_DUPFD_CLOEXEC, 4);
        close(pair[1]);
        pair[1] = moved;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
    if (ledger)
        posix_spawn_file_actions_adddup2(&actions, memory_ledger, 4);
    if (locked)
        posix_spawn_file_actions_adddup2(&actions, token_lock, 5);
    /* Nothing else this process holds or inherited (its own parent's
     * stray descriptors included) reaches the worker; the program's own
     * descriptor closes as it runs. */
    for (int fd = 4; fd < self_binary; ++fd)
        if (!(fd == 4 && ledger) && !(fd == 5 && locked))
            posix_spawn_file_actions_addclose(&actions, fd);
    posix_spawn_file_actions_addclosefrom_np(&actions, self_binary + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid;
    int error = pair[1] < 0 ? errno : posix_spawn(&pid, self_path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (pair[1] >= 0)
        close(pair[1]);
    if (error) {
        close(pair[0]);
        trv_rpc_warn("couldn't start a worker: %s", strerror(error));
        return nullptr;
    }
    w->pid = pid;
    w->control = pair[0];
    /* This process never waits for a worker: a full channel queues. */
    fcntl(w->control, F_SETFL, fcntl(w->control, F_GETFL) | O_NONBLOCK);
    w->handshakes = handshakes;
    w->started = trv_rpc_monotonic_ns();
    worker_starts++;
    workers.push_back(std::move(w));
    if (!handshakes)
        share_metrics(workers.back().get());
    return workers.back().get();
}

Worker *spawn_worker(bool handshakes = false)
{
    try {
        return start_worker(handshakes);
    } catch (const std::bad_alloc &) {
        trv_rpc_warn("couldn't start a worker: out of memory");
        return nullptr;
    }
}

void close_fd(int *fd)
{
    if (*fd != -1)
        close(*fd);
    *fd = -1;
}

/* Closes the channel; the worker then finalises its module and exits. */
void retire(Worker *w)
{
    if (!w->key.empty()) {
        auto it = applications.find(w->key);
        if (it != applications.end() && it->second == w) {
            applications.erase(it);
            applications_of.remove(w->peer_key);
        }
    }
    spares.erase(std::remove(spares.begin(), spares.end(), w), spares.end());
    for (Handover &h : w->queued) {
        close(h.fd);
        OPENSSL_cleanse(&h.msg.tls, sizeof(h.msg.tls));
    }
    w->queued.clear();
    close_fd(&w->control);
    w->retiring = true;
    if (w->exited == -1)
        w->exited = (int)syscall(SYS_pidfd_open, w->pid, 0);
}

/* Sends the queued connections while the channel takes them; the rest
 * wait for POLLOUT. */
void hand_over_queued(Worker *w)
{
    static TrvRateLimit limit;
    size_t sent = 0;
    for (; sent < w->queued.size(); ++sent) {
        Handover &h = w->queued[sent];
        if (!channel_send(w->control, h.msg, h.fd)) {
            if (errno == EAGAIN || errno == ENOBUFS)
                break;
            std::string what = "couldn't hand a connection of " + w->label + " to its worker";
            trv_rpc_warn_limited(&limit, what.c_str(), strerror(errno));
            if (w->connections > 0)
                w->connections--;
        }
        OPENSSL_cleanse(&h.msg.tls, sizeof(h.msg.tls));
        close(h.fd);
    }
    w->queued.erase(w->queued.begin(), w->queued.begin() + (long)sent);
}

/* Queued connections whose first request is due have waited for their
 * worker (stopped, or still starting) too long. */
void expire_queued(Worker *w, int64_t now)
{
    auto late = [now](const Handover &h) { return now >= h.msg.first_request_deadline; };
    for (Handover &h : w->queued)
        if (late(h)) {
            peer_refused(PeerLimit::worker_busy, w->label,
                         "its worker took no connection within the first request's time-out");
            OPENSSL_cleanse(&h.msg.tls, sizeof(h.msg.tls));
            close(h.fd);
            if (w->connections > 0)
                w->connections--;
        }
    w->queued.erase(std::remove_if(w->queued.begin(), w->queued.end(), late), w->queued.end());
}

/* Queues it, and hands over what the channel takes when the worker is
 * ready.  Memory that runs out before it is queued leaves the connection
 * with the caller. */
void send_or_queue(Worker *w, const Handover &h)
{
    w->queued.push_back(h);
    if (w->ready)
        hand_over_queued(w);
}

unsigned serving_applications(void)
{
    return (unsigned)applications.size();
}

/* The spare that is furthest along (its module initialised, or at least
 * loaded), else a new worker. */
Worker *take_spare(void)
{
    auto best = spares.end();
    for (auto it = spares.begin(); it != spares.end(); ++it)
        if (best == spares.end() || (*it)->initialized > (*best)->initialized ||
            ((*it)->initialized == (*best)->initialized && (*it)->ready > (*best)->ready))
            best = it;
    if (best == spares.end())
        return spawn_worker();
    Worker *w = *best;
    spares.erase(best);
    return w;
}

/* The worker of the connection's application, started (from the spare)
 * when the application is new. */
Worker *worker_for(const Pending &p, uint64_t appid, const std::string &certificate)
{
    std::string key = application_key(p.peer, appid) + certificate;
    auto it = applications.find(key);
    if (it != applications.end())
        return it->second;
    std::string label = application_label(p.peer, appid) + (certificate.empty() ? "" : " cert " + certificate.substr(0, 16));
    if (serving_applications() >= settings->max_applications) {
        peer_refused(PeerLimit::applications, label,
                     std::to_string(settings->max_applications) +
                         " applications are served already (PKCS11_DAEMON_MAX_APPLICATIONS)");
        return nullptr;
    }
    if (applications_of.of(p.peer_key) >= settings->max_applications_per_peer) {
        peer_refused(PeerLimit::applications_per_peer, label,
                     p.peer_key + " has " + std::to_string(settings->max_applications_per_peer) +
                         " applications served already (PKCS11_DAEMON_MAX_APPLICATIONS_PER_PEER)");
        return nullptr;
    }
    /* What takes memory comes before the spare is taken: memory that runs
     * out leaves no worker without its application. */
    std::string kept_key = key, peer_key = p.peer_key;
    auto slot = applications.emplace(key, nullptr).first;
    try {
        applications_of.add(peer_key);
    } catch (const std::bad_alloc &) {
        applications.erase(slot);
        throw;
    }
    Worker *w = take_spare();
    if (!w) {
        applications_of.remove(peer_key);
        applications.erase(slot);
        return nullptr;
    }
    slot->second = w;
    w->key = std::move(kept_key);
    w->label = std::move(label);
    w->peer_key = std::move(peer_key);
    trv_rpc_log("Application %s: worker %d", w->label.c_str(), (int)w->pid);
    return w;
}

/* The connection to its application's worker; `authenticated` carries
 * its certificate and TLS keys when it comes from the handshake process. */
void commit(Pending &p, uint64_t appid, const ChannelMessage *authenticated)
{
    std::string certificate;
    if (authenticated) {
        static const char digits[] = "0123456789abcdef";
        for (unsigned char b : authenticated->fingerprint) {
            certificate += digits[b >> 4];
            certificate += digits[b & 15];
        }
    }
    if (connection_budget != UINT64_MAX) {
        uint64_t total = 0, of_peer = 0;
        for (const auto &other : workers) {
            total += other->connections;
            if (other->peer_key == p.peer_key)
                of_peer += other->connections;
        }
        if (total >= connection_budget || of_peer >= peer_connection_budget) {
            bool peer = of_peer >= peer_connection_budget;
            peer_refused(peer ? PeerLimit::connections_per_peer : PeerLimit::connections_in_total,
                         application_label(p.peer, appid),
                         (peer ? p.peer_key + " holds " + std::to_string(of_peer)
                               : std::to_string(total)) +
                             " connections, what the daemon's task limit leaves for " +
                             (peer ? "one peer" : "all"));
            close_fd(&p.fd);
            return;
        }
    }
    Worker *w = worker_for(p, appid, certificate);
    if (!w) {
        close_fd(&p.fd);
        return;
    }
    if (w->connections >= settings->max_connections) {
        peer_refused(PeerLimit::connections, w->label,
                     "it has " + std::to_string(settings->max_connections) +
                         " connections already (PKCS11_DAEMON_MAX_CONNECTIONS)");
        close_fd(&p.fd);
        return;
    }
    Handover h = {p.fd, {}};
    if (authenticated) {
        h.msg = *authenticated;
    } else {
        h.msg.kind = CHANNEL_CONNECTION;
        h.msg.appid = appid;
        h.msg.first_request_deadline = p.deadline;
    }
    try {
        w->queued.push_back(h);
    } catch (const std::bad_alloc &) {
        /* A worker taken for this connection has nothing left to serve. */
        if (w->connections == 0)
            retire(w);
        throw;
    }
    p.fd = -1;
    w->connections++;
    if (w->ready)
        hand_over_queued(w);
}

/* ------------------------------------------------------ TLS handshakes */

/* Over tls:// nothing is committed before the client's certificate is
 * verified: connections go to the handshake process first, and come back
 * authenticated (daemon/handshake.cpp). */
Worker *handshaker = nullptr;
int64_t handshaker_retry_at = 0;
/* The connections in a handshake, by their token. */
std::map<uint64_t, Pending> handshaking;
uint64_t last_token = 0;

void keep_a_handshaker(int64_t now)
{
    if (handshaker || now < handshaker_retry_at || !daemon_tls_wanted(*settings))
        return;
    handshaker = spawn_worker(true);
    if (handshaker)
        handshaker->label = "the handshake process";
    else
        handshaker_retry_at = now + spare_retry_ns;
}

void start_handshake(Pending &p, uint64_t appid)
{
    keep_a_handshaker(trv_rpc_monotonic_ns());
    if (!handshaker) {
        trv_rpc_warn("refusing a TLS connection of %s: the handshake process is not running",
                     trv_rpc_peer_describe(p.peer).c_str());
        close_fd(&p.fd);
        return;
    }
    Handover h = {p.fd, {}};
    h.msg.kind = CHANNEL_CONNECTION;
    h.msg.appid = appid;
    h.msg.first_request_deadline = p.deadline;
    h.msg.token = ++last_token;
    auto kept = handshaking.emplace(h.msg.token, p).first;
    kept->second.fd = -1;
    try {
        send_or_queue(handshaker, h);
    } catch (const std::bad_alloc &) {
        handshaking.erase(kept);
        throw;
    }
    p.fd = -1;
}

/* What the handshake process said of a connection. */
void handshake_done(ChannelMessage &msg, int fd)
{
    auto it = handshaking.find(msg.token);
    if (it != handshaking.end()) {
        Pending p = it->second;
        handshaking.erase(it);
        if (msg.kind == CHANNEL_AUTHENTICATED && fd != -1) {
            p.fd = fd;
            fd = -1;
            commit(p, msg.appid, &msg);
        }
        if (msg.kind == CHANNEL_REFUSED)
            trv_rpc_count_refused(TRV_REFUSED_TLS);
    }
    if (fd != -1)
        close(fd);
    OPENSSL_cleanse(&msg.tls, sizeof(msg.tls));
}

void route(Pending &p)
{
    uint64_t appid;
    memcpy(&appid, p.id, sizeof(appid));
    /* The protocol's line shows the id whole: only on a Unix-domain
     * socket, where the id reaches nothing without the peer's uid. */
    if (p.peer.is_unix)
        trv_rpc_log("New session %d-%d", (int32_t)(appid >> 32), (int32_t)(uint32_t)appid);
    if (daemon_tls_wanted(*settings))
        start_handshake(p, appid);
    else
        commit(p, appid, nullptr);
}

/* ------------------------------------------------------------ accepting */

/* Memory ran out while handling one event: that event's connection is
 * dropped, and the daemon goes on. */
void out_of_memory(void)
{
    static TrvRateLimit limit;
    trv_rpc_back_off();
    trv_rpc_warn_limited(&limit, "out of memory in the main process", "a connection was dropped");
}

/* A new connection among those that wait for their application id; false
 * when it is refused (the caller closes it). */
bool admit(int fd)
{
    Pending p;
    p.fd = fd;
    p.deadline = trv_rpc_first_request_deadline();
    p.id_deadline = trv_rpc_monotonic_ns() + application_id_timeout_ns(settings->first_request_timeout);
    if (!trv_rpc_peer_check(fd, &p.peer))
        return false;
    p.peer_key = peer_limit_key(p.peer);
    /* Connections that have not said which application they are cost a
     * descriptor here each: one peer may not hold them all. */
    if (pending.size() >= max_pending) {
        peer_refused(PeerLimit::pending, trv_rpc_peer_describe(p.peer),
                     std::to_string(max_pending) +
                         " connections wait for their application id already (PKCS11_DAEMON_MAX_PENDING)");
        return false;
    }
    if (pending_of.of(p.peer_key) >= settings->max_pending_per_peer) {
        peer_refused(PeerLimit::pending_per_peer, trv_rpc_peer_describe(p.peer),
                     p.peer_key + " has " + std::to_string(settings->max_pending_per_peer) +
                         " connections waiting for their application id already "
                         "(PKCS11_DAEMON_MAX_PENDING_PER_PEER)");
        return false;
    }
    if (!p.peer.is_unix)
        trv_rpc_set_keepalive(fd);
    /* The list first: a tally that cannot grow takes the connection out
     * of it again. */
    make_poll_room(pending.size() + 1, workers.size());
    pending.push_back(std::move(p));
    try {
        pending_of.add(pending.back().peer_key);
    } catch (const std::bad_alloc &) {
        pending.pop_back();
        throw;
    }
    return true;
}

void accept_connections(void)
{
    static TrvRateLimit limit;
    /* A burst is taken in one go, but a bounded one, so the workers'
     * messages are not kept waiting. */
    for (int i = 0; i < 64; ++i) {
        int fd = accept4(pkcs11_socket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED)
                return;
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
                trv_rpc_back_off();
            trv_rpc_warn_limited(&limit, "cannot accept pkcs11 connection", strerror(err));
            return;
        }
        /* Memory that runs out while the connection is taken in costs
         * that connection only. */
        bool kept = false;
        try {
            kept = admit(fd);
        } catch (const std::bad_alloc &) {
            out_of_memory();
        }
        if (!kept)
            close(fd);
    }
}

/* Reads what has come of the application id; true when the connection is
 * done with here (routed or dropped).  Nothing is committed to a
 * connection before its first request has begun to arrive (a client
 * sends it with the id): one that ends after its id costs no worker. */
bool read_application_id(Pending &p)
{
    if (p.got < sizeof(p.id)) {
        ssize_t n = recv(p.fd, p.id + p.got, sizeof(p.id) - p.got, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return false;
        if (n <= 0) {
            if (n < 0)
                trv_rpc_warn("couldn't receive data: %s", strerror(errno));
            trv_rpc_warn("Can't read appid");
            close_fd(&p.fd);
            return true;
        }
        p.got += (size_t)n;
        if (p.got < sizeof(p.id))
            return false;
    }
    char first;
    ssize_t n = recv(p.fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return false;
    if (n <= 0) {
        static TrvRateLimit limit;
        trv_rpc_warn_limited(&limit, "a connection ended after its application id",
                             n < 0 ? strerror(errno) : "before its first request");
        close_fd(&p.fd);
        return true;
    }
    /* The worker reads the frames: the descriptor goes back to blocking
     * mode, which its connection thread expects. */
    fcntl(p.fd, F_SETFL, fcntl(p.fd, F_GETFL) & ~O_NONBLOCK);
    route(p);
    return true;
}

void expire_pending(int64_t now)
{
    for (Pending &p : pending) {
        /* Once its id is in, a connection has the first request's time,
         * and ends as a worker's connection would at its end. */
        if (p.fd != -1 && p.got == sizeof(p.id) && now >= p.deadline) {
            static TrvRateLimit limit;
            std::string what = "closing a connection that sent no application identifier and first request "
                               "within " +
                               std::to_string(settings->first_request_timeout) + " s";
            trv_rpc_warn_limited(&limit, what.c_str(), trv_rpc_peer_describe(p.peer).c_str());
            close_fd(&p.fd);
        }
        if (p.fd != -1 && p.got < sizeof(p.id) && now >= p.id_deadline) {
            peer_refused(PeerLimit::id_deadline, trv_rpc_peer_describe(p.peer),
                         "no application id within " +
                             std::to_string(application_id_timeout_ns(settings->first_request_timeout) / 1000000) +
                             " ms");
            close_fd(&p.fd);
        }
    }
    for (const Pending &p : pending)
        if (p.fd == -1)
            pending_of.remove(p.peer_key);
    pending.erase(std::remove_if(pending.begin(), pending.end(), [](const Pending &p) { return p.fd == -1; }),
                  pending.end());
}

/* -------------------------------------------------------------- workers */

void worker_ready(Worker *w)
{
    w->ready = true;
    hand_over_queued(w);
}

/* Nothing but the spare is left, and no application is served: the spare
 * may initialise its module now, and its application's first call need
 * not wait for that.  A worker that has been told to stop is still there
 * until it is reaped (it may be inside C_Finalize). */
void initialize_spare_if_alone(void)
{
    /* With the token lock, spares initialise at once of themselves. */
    if (token_lock >= 0 || spares.empty() || !applications.empty())
        return;
    /* The handshake process holds no module. */
    if (std::count_if(workers.begin(), workers.end(), [](const auto &w) { return !w->handshakes; }) !=
        (long)spares.size())
        return;
    for (Worker *spare : spares) {
        if (!spare->ready || spare->initialize_sent)
            continue;
        ChannelMessage msg = {};
        msg.kind = CHANNEL_INITIALIZE;
        spare->initialize_sent = true;
        if (!channel_send(spare->control, msg, -1))
            trv_rpc_warn("couldn't reach the spare worker (pid %d): %s", (int)spare->pid, strerror(errno));
    }
}

void connection_ended(Worker *w)
{
    if (w->connections > 0)
        w->connections--;
    if (w->connections == 0 && !w->key.empty()) {
        trv_rpc_log("Application %s ended: its last connection closed, worker %d finishes", w->label.c_str(),
                    (int)w->pid);
        retire(w);
    }
}

/* The worker's channel closed without this process closing it first: the
 * worker has ended (its exit status comes with the reaping). */
void worker_gone(Worker *w)
{
    if (w == handshaker) {
        /* Its handshakes ended with it. */
        handshaker = nullptr;
        handshaking.clear();
        handshaker_retry_at = trv_rpc_monotonic_ns() + spare_retry_ns;
    }
    bool was_spare = std::find(spares.begin(), spares.end(), w) != spares.end();
    /* A spare that fails, before or after it said it was ready, is
     * replaced no sooner than the back-off: a module that crashes at once
     * would otherwise be restarted in a loop. */
    if (was_spare)
        spare_retry_at = trv_rpc_monotonic_ns() + spare_retry_ns;
    w->connections = 0;
    retire(w);
    w->retiring = false;
}

void read_channel(Worker *w)
{
    for (;;) {
        ChannelMessage msg;
        int fd;
        int got = channel_receive(w->control, &msg, &fd);
        if (got > 0 && w == handshaker && msg.kind != CHANNEL_READY) {
            handshake_done(msg, fd);
            continue;
        }
        if (fd != -1)
            close(fd);
        if (got < 0 && errno == EAGAIN)
            return;
        if (got <= 0) {
            worker_gone(w);
            return;
        }
        if (msg.kind == CHANNEL_READY) {
            worker_ready(w);
        } else if (msg.kind == CHANNEL_INITIALIZED) {
            w->served_slots = msg.served_slots;
            w->initialized = true;
        } else if (msg.kind == CHANNEL_CLOSED) {
            connection_ended(w);
        }
        if (w->control == -1)
            return;
    }
}

/* Every worker's end is logged; one that was not asked to end, or did not
 * end well, is a warning. */
void report_exit(const Worker &w, int status)
{
    /* Said without a new string: the worker has been reaped, and its
     * record must go whether or not memory is left. */
    const char *who = w.handshakes ? "the handshake process" : w.label.empty() ? "the spare worker" : "the worker of ";
    const char *label = w.handshakes ? "" : w.label.c_str();
    if (WIFSIGNALED(status) || (WIFEXITED(status) && (WEXITSTATUS(status) != 0 || !w.retiring)))
        worker_crashes++;
    if (WIFSIGNALED(status))
        trv_rpc_warn("%s%s (pid %d) ended by signal %d (%s)", who, label, (int)w.pid, WTERMSIG(status),
                     strsignal(WTERMSIG(status)));
    else if (WIFEXITED(status) && (WEXITSTATUS(status) != 0 || !w.retiring))
        trv_rpc_warn("%s%s (pid %d) exited with status %d", who, label, (int)w.pid, WEXITSTATUS(status));
    else if (WIFEXITED(status))
        trv_rpc_log("Worker %d exited with status %d (%s%s)", (int)w.pid, WEXITSTATUS(status), who, label);
}

void reap_workers(void);

/* SIGUSR1's answer, about the workers that are still there. */
void log_status(void)
{
    reap_workers();
    unsigned connections = 0, ending = 0;
    for (const auto &w : workers) {
        connections += w->connections;
        ending += w->retiring;
    }
    trv_rpc_log("Status: %zu applications, %zu workers (%zu spare, %u ending), %u connections, %zu waiting for "
                "their application id",
                applications.size(), workers.size(), spares.size(), ending, connections, pending.size());
}

/* Collects the workers that have exited. */
void reap_workers(void)
{
    for (;;) {
        int status;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0)
            return;
        auto it = std::find_if(workers.begin(), workers.end(), [pid](const auto &w) { return w->pid == pid; });
        if (it == workers.end())
            continue;
        Worker *w = it->get();
        report_exit(*w, status);
        trv_rpc_ledger_release(pid);
        if (w->control != -1)
            worker_gone(w);
        close_fd(&w->exited);
        keep_counts(w);
        workers.erase(it);
    }
}

void keep_spares(int64_t now)
{
    if (draining)
        return;
    while (spares.size() < settings->spare_workers && now >= spare_retry_at) {
        make_room(spares, spares.size() + 1);
        Worker *w = spawn_worker();
        if (!w) {
            spare_retry_at = now + spare_retry_ns;
            return;
        }
        spares.push_back(w);
    }
}

/* Waits for the first spare to initialise its module: it shows that the
 * module loads and initialises, before the daemon listens.  False when it
 * could not. */
bool wait_first_spare(const sigset_t *wait_mask)
{
    Worker *spare = spawn_worker();
    if (!spare)
        return false;
    spares.push_back(spare);
    while (is_running && !spares.empty() && !spare->initialized) {
        initialize_spare_if_alone();
        struct pollfd p = {spare->control, POLLIN, 0};
        int n = ppoll(&p, 1, nullptr, wait_mask);
        if (n < 0 && errno != EINTR)
            return false;
        if (n > 0)
            read_channel(spare);
    }
    if (spares.empty() || !spare->initialized)
        return false;
    /* Said once, for the module as the daemon starts; the workers after it
     * choose their slots again as tokens come and go. */
    if (spare->served_slots != CHANNEL_EVERY_SLOT)
        daemon_warn_unmatched_tokens(*settings, (long)spare->served_slots);
    return true;
}

/* ------------------------------------------------------- health checks */

std::string unhealthy(void)
{
    char why[200];
    int64_t now = trv_rpc_monotonic_ns();
    if (pkcs11_socket == -1)
        return "not listening";
    if (trv_rpc_accept_backing_off())
        return "not accepting for a moment: out of descriptors or memory";
    if (serving_applications() >= settings->max_applications) {
        snprintf(why, sizeof(why), "%u applications are served already (PKCS11_DAEMON_MAX_APPLICATIONS)",
                 settings->max_applications);
        return why;
    }
    if (settings->spare_workers == 0)
        return "";
    /* A spare that has loaded the module takes the next application. */
    int64_t starting = 0;
    for (const Worker *w : spares) {
        if (w->ready)
            return "";
        starting = std::max(starting, now - w->started);
    }
    if (spares.empty() && spare_retry_at > now)
        return "no spare worker: the last one could not start or load the module";
    /* A module that hangs in its loading leaves the spares starting for
     * ever; a new application would wait for them as long. */
    if (starting > (int64_t)settings->first_request_timeout * 1000000000) {
        snprintf(why, sizeof(why), "no spare worker has loaded the module in %lld s",
                 (long long)(starting / 1000000000));
        return why;
    }
    return "";
}

bool stopping(void)
{
    return draining || !is_running;
}

bool listening(void)
{
    return pkcs11_socket != -1;
}

void scrape(std::string *out)
{
    TrvMetricsTotals totals = ended_totals;
    if (trv_rpc_metrics)
        trv_rpc_metrics_add(*trv_rpc_metrics, false, &totals);
    unsigned live = 0;
    for (const auto &w : workers) {
        if (w->metrics)
            trv_rpc_metrics_add(*w->metrics, false, &totals);
        live++;
    }
    SupervisorFigures figures = {serving_applications(), live, worker_starts, worker_crashes};
    daemon_scrape(totals, &figures, out);
}

/* ------------------------------------------------------------ main loop */

/* Until the next thing to do by the clock, in milliseconds (the log has a
 * writer thread of its own, so an idle daemon sleeps). */
int poll_timeout_ms(int64_t now)
{
    int64_t next = now + (int64_t)TRV_RPC_IDLE_WAKE_MS * 1000000;
    for (const Pending &p : pending)
        next = std::min(next, p.got == sizeof(p.id) ? p.deadline : p.id_deadline);
    if (spares.size() < settings->spare_workers && spare_retry_at > now)
        next = std::min(next, spare_retry_at);
    if (trv_rpc_accept_backing_off())
        next = std::min(next, now + (int64_t)TRV_RPC_ACCEPT_BACKOFF_MS * 1000000);
    for (const auto &w : workers)
        for (const Handover &h : w->queued)
            next = std::min(next, h.msg.first_request_deadline);
    if (draining)
        next = std::min(next, drain_until);
    int health = daemon_health_timeout_ms();
    if (health >= 0)
        next = std::min(next, now + (int64_t)health * 1000000);
    int64_t ms = (next - now + 999999) / 1000000;
    return (int)std::max<int64_t>(ms, 0);
}

void serve_once(const sigset_t *wait_mask, std::vector<struct pollfd> &fds, std::vector<Worker *> &polled_workers)
{
    int64_t now = trv_rpc_monotonic_ns();
    keep_spares(now);
    initialize_spare_if_alone();
    keep_a_handshaker(now);
    fds.clear();
    polled_workers.clear();
    bool listening = !trv_rpc_accept_backing_off();
    fds.push_back({listening ? pkcs11_socket : -1, POLLIN, 0});
    fds.push_back({daemon_health_fd(), POLLIN, 0});
    for (const Pending &p : pending)
        fds.push_back({p.fd, POLLIN, 0});
    for (auto &w : workers) {
        if (w->control == -1)
            continue;
        short events = POLLIN;
        if (w->ready && !w->queued.empty())
            events |= POLLOUT;
        fds.push_back({w->control, events, 0});
        polled_workers.push_back(w.get());
    }
    /* Only woken by: whatever has ended is reaped below. */
    for (auto &w : workers)
        if (w->control == -1 && w->exited != -1)
            fds.push_back({w->exited, POLLIN, 0});
    int timeout = poll_timeout_ms(now);
    struct timespec ts = {timeout / 1000, (long)(timeout % 1000) * 1000000};
    int n = ppoll(fds.data(), fds.size(), &ts, wait_mask);
    int wait_errno = errno;
    trv_rpc_log_flush();
    if (reload_requested) {
        reload_requested = 0;
        daemon_reload(settings);
        ChannelMessage level = {};
        level.kind = CHANNEL_LOG_LEVEL;
        level.log_level = settings->log_level;
        for (auto &w : workers)
            if (w->control != -1 && !w->handshakes)
                channel_send(w->control, level, -1);
    }
    if (status_requested) {
        status_requested = 0;
        log_status();
    }
    errno = wait_errno;
    if (daemon_wait_interrupted(n))
        return;
    daemon_health_run();
    size_t at = 2;
    for (Pending &p : pending) {
        if (!fds[at++].revents)
            continue;
        try {
            read_application_id(p);
        } catch (const std::bad_alloc &) {
            close_fd(&p.fd);
            out_of_memory();
        }
    }
    /* A channel message may start a worker (a spare taken), which makes
     * room in the poll sets and may move them: by index, not by iterator. */
    for (size_t i = 0, n = polled_workers.size(); i < n; ++i) {
        Worker *w = polled_workers[i];
        short revents = fds[at++].revents;
        if (revents & (POLLIN | POLLHUP | POLLERR) && w->control != -1)
            read_channel(w);
        if (w->control != -1 && w->ready && !w->queued.empty())
            hand_over_queued(w);
    }
    if (fds[0].revents & POLLIN)
        accept_connections();
    reap_workers();
    now = trv_rpc_monotonic_ns();
    expire_pending(now);
    for (auto &w : workers)
        expire_queued(w.get(), now);
}

/* Whether the main loop goes on.  A stop signal with a drain time begins
 * the drain: /readyz answers 503 so that a proxy sends new applications
 * elsewhere, and the applications served go on until they have all ended,
 * the drain time is over or a second signal comes. */
bool keep_serving(int64_t now)
{
    if (!is_running) {
        if (draining || settings->drain_timeout == 0)
            return false;
        draining = true;
        drain_until = now + (int64_t)settings->drain_timeout * 1000000000;
        trv_rpc_log("Draining: serving the %u applications there are for at most %u s before stopping",
                    serving_applications(), settings->drain_timeout);
        /* Signals are blocked but in the wait: the second one clears it
         * again. */
        is_running = 1;
    }
    if (draining && serving_applications() == 0)
        return false;
    if (draining && now >= drain_until) {
        trv_rpc_log("Draining: %u applications still served after %u s; stopping", serving_applications(),
                    settings->drain_timeout);
        return false;
    }
    return true;
}

void serve(const sigset_t *wait_mask)
{
    while (keep_serving(trv_rpc_monotonic_ns())) {
        try {
            serve_once(wait_mask, poll_set, polled_set);
        } catch (const std::bad_alloc &) {
            out_of_memory();
        }
    }
}

/* Every worker is told to stop (its channel closes) and waited for: each
 * takes its connections down and finalises its module. */
void stop_workers(void)
{
    for (Pending &p : pending)
        close_fd(&p.fd);
    pending.clear();
    pending_of.clear();
    std::vector<pid_t> pids;
    for (auto &w : workers) {
        if (w->control != -1)
            retire(w.get());
        pids.push_back(w->pid);
    }
    stop_children(pids, kWorkerStopBoundNs, [](pid_t pid, int status) {
        for (const auto &w : workers)
            if (w->pid == pid)
                report_exit(*w, status);
    });
    for (auto &w : workers)
        close_fd(&w->exited);
    workers.clear();
    applications.clear();
    spares.clear();
}

/* The descriptor limit raised, and the bounds that depend on what the
 * system lets this daemon have. */
void fit_limits(void)
{
    ProcessLimits limits = daemon_fit_process_limits();
    if (limits.tasks != UINT64_MAX) {
        /* Each worker has a few threads of its own besides its connections'. */
        uint64_t reserved = 4 * (uint64_t)settings->max_applications + 64;
        connection_budget = limits.tasks > reserved + 64 ? limits.tasks - reserved : 64;
        peer_connection_budget = connection_budget / 2;
    }
    /* A connection waiting for its id holds a descriptor here; so does each
     * worker's channel. */
    uint64_t reserved_fds = (uint64_t)settings->max_applications + 64;
    if (limits.descriptors != UINT64_MAX && max_pending > limits.descriptors - std::min(limits.descriptors, reserved_fds)) {
        max_pending = (unsigned)std::max<uint64_t>(limits.descriptors > reserved_fds ? limits.descriptors - reserved_fds : 0, 16);
        trv_rpc_warn("PKCS11_DAEMON_MAX_PENDING lowered to %u: the descriptor limit is %llu", max_pending,
                     (unsigned long long)limits.descriptors);
    }
}

} // namespace

int daemon_supervise(DaemonSettings &s)
{
    settings = &s;
    /* Connections' TLS keys pass through on their way to the workers. */
    if (daemon_tls_wanted(s))
        daemon_keep_secrets_in();
    max_pending = s.max_pending;
    sigset_t wait_mask;
    daemon_install_stop_signals(&wait_mask);
    trv_rpc_log_init();
    /* This thread accepts and routes for everyone: it never waits for the
     * log. */
    trv_rpc_log_never_wait();

    if (s.max_memory) {
        /* Clear of descriptors 3 and 4, where a new worker's go, and of
         * the program's own. */
        int fd = trv_rpc_ledger_create();
        memory_ledger = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 10) : -1;
        if (fd >= 0)
            close(fd);
    }
    token_lock = daemon_token_lock_create(10);
    /* With a health endpoint, every process counts for its metrics; this
     * one counts what it refuses. */
    if (!s.health.empty() && !(trv_rpc_metrics = trv_rpc_metrics_new_local())) {
        fprintf(stderr, "couldn't keep metrics: %s\n", strerror(errno));
        return 1;
    }
    if (!open_self()) {
        fprintf(stderr, "couldn't find the daemon's own program to start workers: %s\n", strerror(errno));
        return 1;
    }
    fit_limits();
    daemon_take_activation();
    /* The first worker is started and waited for even without spares: it
     * shows that the module loads and initialises. */
    if (!wait_first_spare(&wait_mask)) {
        stop_workers();
        return is_running ? 1 : 0;
    }
    if (daemon_listen(s.socket) < 0) {
        stop_workers();
        return 1;
    }
    fcntl(pkcs11_socket, F_SETFL, fcntl(pkcs11_socket, F_GETFL) | O_NONBLOCK);
    if (!s.health.empty() && !daemon_health_start(s.health.c_str(), {unhealthy, stopping, listening, scrape})) {
        trv_rpc_unlisten();
        stop_workers();
        return 1;
    }
    is_running = 1;
    daemon_serving();
    serve(&wait_mask);

    daemon_log_shutdown();
    daemon_systemd_stopping();
    daemon_health_stop();
    trv_rpc_unlisten();
    stop_workers();
    trv_rpc_log("Stopped");
    trv_rpc_log_flush();
    return 0;
}
