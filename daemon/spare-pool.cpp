/*
 * The spare workers: started ahead of the applications they will serve,
 * their module loaded (and initialised, where that is safe), so that a new
 * application does not wait for either.
 */
#include "spare-pool.h"
#include "reload.h"
#include "serving-setup.h"
#include "worker-table.h"
#include "trv-log.h"
#include <errno.h>
#include <string.h>

namespace supervision {

/* The spare that is furthest along (its module initialised, or at least
 * loaded), else a new worker. */
Worker *take_spare(Supervisor &sv)
{
    auto best = sv.spares.end();
    for (auto it = sv.spares.begin(); it != sv.spares.end(); ++it)
        if (best == sv.spares.end() || (*it)->initialized > (*best)->initialized ||
            ((*it)->initialized == (*best)->initialized && (*it)->ready > (*best)->ready))
            best = it;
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
    while (sv.spares.size() < sv.settings->spare_workers && now >= sv.spare_retry_at) {
        make_room(sv.spares, sv.spares.size() + 1);
        Worker *w = spawn_worker(sv);
        if (!w) {
            sv.spare_retry_at = now + spare_retry_ns;
            return;
        }
        sv.spares.push_back(w);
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
