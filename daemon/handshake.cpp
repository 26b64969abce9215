/*
 * The handshake process of tls:// under application isolation.
 *
 * Nothing is committed to a TLS client before its certificate is verified:
 * no worker is started, no module touched, no application counted.  So
 * the main process hands each new TLS connection (its application id read)
 * to this process, which holds no module and no application's state, and
 * makes the handshake here, on one of a bounded number of threads.  A
 * client whose certificate does not verify ends here.  An authenticated
 * connection goes back to the main process with its certificate's
 * fingerprint and its TLS keys; the main process routes it by (peer,
 * certificate, application id) to the application's worker, which serves
 * its records itself (transport/tls-records.cpp), so no process relays a
 * frame.  The sessions of every handshake stay here, for the clients'
 * resumptions.
 *
 * Like a worker it is a fresh program started by the main process, ends
 * when the main process closes the channel or goes away, and keeps what it
 * holds (traffic secrets) out of core files.
 */
#include "channel.h"
#include "serving-setup.h"
#include "rate-limit.h"
#include "process.h"
#include "tls-setup.h"
#include "socket.h"
#include "tls-server.h"
#include "trv-log.h"

#include <openssl/crypto.h>

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <new>
#include <thread>

namespace {

int control = -1;

/* Handshakes at once, each on a thread of its own.  A connection beyond
 * them waits for a thread in a queue, as in a listener's backlog: an
 * application whose daemon went away moves with all its threads at once,
 * and refusing them would fail calls that a moment's wait serves.  Beyond
 * the queue a connection is refused at once, as a full backlog would. */
constexpr unsigned kMostHandshakes = 64;
constexpr size_t kMostWaiting = 1024;
struct Waiting {
    ChannelMessage msg;
    int fd;
};
std::mutex queue_lock;
unsigned running = 0;          /* under queue_lock */
std::deque<Waiting> waiting;   /* under queue_lock */

void refused(const ChannelMessage &asked)
{
    ChannelMessage msg = {};
    msg.kind = CHANNEL_REFUSED;
    msg.token = asked.token;
    channel_send(control, msg, -1);
}

/* After a refused handshake: the alert is on its way, and what the client
 * sent meanwhile (a TLS 1.3 client may send its first request before it
 * learns of the refusal) is read and dropped for a moment, so that the
 * close does not become a reset that overtakes the alert. */
void close_after_alert(int fd)
{
    shutdown(fd, SHUT_WR);
    const int64_t until = trv_rpc_monotonic_ns() + 200 * 1000000ll;
    unsigned char scratch[4096];
    while (trv_rpc_wait_for(fd, POLLIN, until)) {
        ssize_t n = recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            break;
    }
}

void shake_one(const ChannelMessage &asked, int fd)
{
    ChannelMessage done = asked;
    bool late = false;
    std::string fingerprint;
    bool ok = trv_rpc_tls_handshake(fd, asked.first_request_deadline, &late, &done.tls, &fingerprint);
    if (!ok && late)
        trv_rpc_warn("closing a connection that sent no application identifier and first request within %u s",
                     trv_rpc_serving_policy().first_request_timeout);
    if (ok && fingerprint.size() == 2 * sizeof(done.fingerprint)) {
        for (size_t i = 0; i < sizeof(done.fingerprint); ++i)
            done.fingerprint[i] = (unsigned char)std::stoul(fingerprint.substr(2 * i, 2), nullptr, 16);
        done.kind = CHANNEL_AUTHENTICATED;
        ok = channel_send(control, done, fd);
    } else {
        ok = false;
    }
    OPENSSL_cleanse(&done.tls, sizeof(done.tls));
    if (!ok && !late)
        close_after_alert(fd);
    close(fd);
    if (!ok)
        refused(asked);
}

/* A handshake thread: its connection, then those that queued for a
 * thread meanwhile. */
void shake(ChannelMessage asked, int fd)
{
    static TrvRateLimit expired_limit; /* under queue_lock */
    for (;;) {
        shake_one(asked, fd);
        for (;;) {
            std::unique_lock<std::mutex> lock(queue_lock);
            if (waiting.empty()) {
                --running;
                return;
            }
            asked = waiting.front().msg;
            fd = waiting.front().fd;
            waiting.pop_front();
            if (trv_rpc_monotonic_ns() < asked.first_request_deadline)
                break;
            trv_rpc_warn_limited(&expired_limit,
                                 "closing a TLS connection whose first request's deadline passed while it waited "
                                 "for its handshake",
                                 "every handshake thread was busy");
            lock.unlock();
            close(fd);
            refused(asked);
        }
    }
}

/* A thread for the connection's handshake, or a place in the queue; false
 * when it is refused (the caller closes it). */
bool start_or_queue(const ChannelMessage &msg, int fd)
{
    std::lock_guard<std::mutex> lock(queue_lock);
    if (running >= kMostHandshakes) {
        if (waiting.size() >= kMostWaiting) {
            trv_rpc_warn("refusing a TLS connection: %u handshakes are under way and %zu wait for one already",
                         kMostHandshakes, waiting.size());
            return false;
        }
        try {
            waiting.push_back({msg, fd});
        } catch (const std::bad_alloc &) {
            trv_rpc_warn("refusing a TLS connection: no memory to queue it for its handshake");
            return false;
        }
        return true;
    }
    try {
        std::thread(shake, msg, fd).detach();
    } catch (...) {
        trv_rpc_warn("refusing a TLS connection: no thread for its handshake");
        return false;
    }
    ++running;
    return true;
}

void serve_channel(const sigset_t *wait_mask)
{
    while (is_running) {
        struct pollfd p = {control, POLLIN, 0};
        const struct timespec idle = {1, 0};
        int n = ppoll(&p, 1, &idle, wait_mask);
        trv_rpc_log_flush();
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            trv_rpc_warn("handshakes: error watching the control channel: %s", strerror(errno));
            return;
        }
        if (n == 0)
            continue;
        ChannelMessage msg;
        int fd;
        int got = channel_receive(control, &msg, &fd);
        if (got == 0)
            return;
        if (got < 0) {
            if (errno == EAGAIN)
                continue;
            trv_rpc_warn("handshakes: bad message on the control channel: %s", strerror(errno));
            return;
        }
        if (msg.kind != CHANNEL_CONNECTION || fd == -1) {
            if (fd != -1)
                close(fd);
            continue;
        }
        if (!start_or_queue(msg, fd)) {
            close(fd);
            refused(msg);
        }
    }
}

} // namespace

int daemon_handshake(const DaemonSettings &settings)
{
    control = settings.worker_fd;
    /* As a worker: a name for ps and top. */
    prctl(PR_SET_NAME, "trv-rpc-tls");
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    daemon_keep_secrets_in();
    sigset_t wait_mask;
    daemon_install_stop_signals(&wait_mask);
    trv_rpc_log_init();
    trv_rpc_serving_set_policy(daemon_serving_policy(settings));
    /* The traffic secrets of the connections handed on are the workers'
     * alone: nothing that OpenSSL freed here keeps them. */
    if (!trv_rpc_tls_clear_freed_memory())
        trv_rpc_warn("handshakes: OpenSSL's freed memory cannot be cleared here; traffic secrets may stay in it");
    if (!daemon_tls_serve_here(settings, true))
        return 1;
    ChannelMessage ready = {};
    ready.kind = CHANNEL_READY;
    if (channel_send(control, ready, -1))
        serve_channel(&wait_mask);
    /* Handshakes under way end with the process. */
    trv_rpc_log_flush();
    _exit(0);
}
