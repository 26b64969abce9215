/*
 * The spare workers: started ahead of the applications they will serve,
 * their module loaded (and initialised, where that is safe), so that a new
 * application does not wait for either.
 *
 * PKCS11_DAEMON_SPARE_WORKERS is the pool's ceiling.  It starts full; after
 * kSpareIdleNs without a new application it retires one spare every
 * kSpareShrinkNs until one is left, and it grows again with the rate of new
 * applications: to one more than the most taken in a second of the last
 * two, so that applications that come faster than a spare starts find one
 * ready.  A taken spare is replaced at once, beside the others starting,
 * but the pool never has more module starts under way than its ceiling,
 * counting the workers started for applications that found no spare: in
 * a burst those come first.  Each spare costs a process with the module
 * loaded and initialised (about 5 MB with SoftHSM2), which an idle daemon
 * gives back.
 */
#include "spare-pool.h"
#include "reload.h"
#include "serving-setup.h"
#include "worker-table.h"
#include "trv-log.h"
#include "socket.h"
#include <algorithm>
#include <errno.h>
#include <string.h>

namespace supervision {

namespace {

/* How long the pool waits without a new application before it shrinks,
 * and then the time between two spares it retires. */
constexpr int64_t kSpareIdleNs = 5ll * 1000000000;
constexpr int64_t kSpareShrinkNs = 1ll * 1000000000;
constexpr int64_t kSecondNs = 1000000000;

/* A spare taken now: counted in the rate, which the pool grows to follow. */
void count_take(Supervisor &sv, int64_t now)
{
    if (now - sv.takes_window >= 2 * kSecondNs) {
        sv.takes_before = 0;
        sv.takes_now = 0;
        sv.takes_window = now;
    } else if (now - sv.takes_window >= kSecondNs) {
        sv.takes_before = sv.takes_now;
        sv.takes_now = 0;
        sv.takes_window += kSecondNs;
    }
    sv.takes_now++;
    sv.last_take = now;
    unsigned wanted = 1 + std::max(sv.takes_now, sv.takes_before);
    sv.spare_target = std::min(sv.settings->spare_workers, std::max(spare_target(sv), wanted));
}

/* The spare the pool lets go first: one that has not initialised yet,
 * else the newest. */
Worker *surplus_spare(Supervisor &sv)
{
    for (auto it = sv.spares.rbegin(); it != sv.spares.rend(); ++it)
        if (!(*it)->initialized)
            return *it;
    return sv.spares.back();
}

} // namespace

unsigned spare_target(Supervisor &sv)
{
    unsigned ceiling = sv.settings->spare_workers;
    if (sv.spare_target == 0 || sv.spare_target > ceiling)
        sv.spare_target = ceiling;
    return sv.spare_target;
}

/* The spare that is furthest along (its module initialised, or at least
 * loaded), else a new worker. */
Worker *take_spare(Supervisor &sv)
{
    auto best = sv.spares.end();
    for (auto it = sv.spares.begin(); it != sv.spares.end(); ++it)
        if (best == sv.spares.end() || (*it)->initialized > (*best)->initialized ||
            ((*it)->initialized == (*best)->initialized && (*it)->ready > (*best)->ready))
            best = it;
    count_take(sv, trv_rpc_monotonic_ns());
    if (best == sv.spares.end())
        return spawn_worker(sv);
    Worker *w = *best;
    sv.spares.erase(best);
    return w;
}

/* Nothing but the spare is left, and no application is served: the spare
 * may initialise its module now, and its application's first call need
 * not wait for that.  A worker that has been told to stop is still there
 * until it is reaped (it may be inside C_Finalize). */
void initialize_spare_if_alone(Supervisor &sv)
{
    /* With the token lock, spares initialise at once of themselves. */
    if (sv.token_lock || sv.spares.empty() || !sv.applications.empty())
        return;
    /* Every worker is a spare (the handshake process, which holds no
     * module, is not one of them). */
    if (sv.workers.size() != sv.spares.size())
        return;
    for (Worker *spare : sv.spares) {
        if (!spare->ready || spare->initialize_sent)
            continue;
        ChannelMessage msg = {};
        msg.kind = CHANNEL_INITIALIZE;
        spare->initialize_sent = true;
        if (!channel_send(spare->control.get(), msg, -1))
            trv_rpc_warn("couldn't reach the spare worker (pid %d): %s", (int)spare->pid, strerror(errno));
    }
}

void keep_spares(Supervisor &sv, int64_t now)
{
    if (sv.draining)
        return;
    unsigned target = spare_target(sv);
    if (sv.last_take == 0)
        sv.last_take = now;
    if (target > 1 && now - std::max(sv.last_take, sv.last_shrink) >= kSpareIdleNs &&
        now - sv.last_shrink >= kSpareShrinkNs) {
        /* Idle: one spare fewer now, the next a moment later. */
        sv.spare_target = --target;
        sv.last_shrink = now - kSpareIdleNs + kSpareShrinkNs;
    }
    while (sv.spares.size() > target && !sv.spares.empty())
        retire(sv, surplus_spare(sv));
    if (sv.spares.size() >= target || now < sv.spare_retry_at)
        return;
    /* Workers still starting: not initialised yet (without the token lock,
     * a ready spare initialises only with its application, and is as far
     * as it goes). */
    bool locked = (bool)sv.token_lock;
    auto starting = [locked](const Worker *w) { return w->control && !w->initialized && (locked || !w->ready); };
    /* While spares fail, the one on trial is alone. */
    if (sv.spares_failing && std::any_of(sv.spares.begin(), sv.spares.end(), starting))
        return;
    /* Spares start beside those that applications took before they were
     * ready, and beside the workers started for applications that found
     * none: never more than the ceiling of module starts at once, so that
     * in a burst the applications' own workers do not share the CPUs with
     * as many spares again. */
    unsigned started = (unsigned)std::count_if(sv.workers.begin(), sv.workers.end(),
                                               [&](const std::unique_ptr<Worker> &w) { return starting(w.get()); });
    for (; sv.spares.size() < target && started < sv.settings->spare_workers; ++started) {
        make_room(sv.spares, sv.spares.size() + 1);
        Worker *w = spawn_worker(sv);
        if (!w) {
            sv.spare_retry_at = now + spare_retry_ns;
            return;
        }
        sv.spares.push_back(w);
        /* A module that fails to start would fail every spare started
         * side by side: while spares fail, they are tried one at a time. */
        if (sv.spares_failing)
            return;
    }
}

/* Waits for the first spare to initialise its module: it shows that the
 * module loads and initialises, before the daemon listens.  False when it
 * could not. */
bool wait_first_spare(Supervisor &sv, const sigset_t *wait_mask)
{
    Worker *spare = spawn_worker(sv);
    if (!spare)
        return false;
    sv.spares.push_back(spare);
    while (is_running && !sv.spares.empty() && !spare->initialized) {
        initialize_spare_if_alone(sv);
        struct pollfd p = {spare->control.get(), POLLIN, 0};
        int n = ppoll(&p, 1, nullptr, wait_mask);
        if (n < 0 && errno != EINTR)
            return false;
        if (n > 0)
            read_channel(sv, spare);
    }
    if (sv.spares.empty() || !spare->initialized)
        return false;
    /* Said once, for the module as the daemon starts; the workers after it
     * choose their slots again as tokens come and go. */
    if (spare->served_slots != CHANNEL_EVERY_SLOT)
        daemon_warn_unmatched_tokens(*sv.settings, (long)spare->served_slots);
    return true;
}

} // namespace supervision
