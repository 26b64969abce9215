/*
 * The broker to the handshake process of tls://: connections go there
 * before anything is committed to them, and come back authenticated (with
 * their certificate's fingerprint and TLS keys) or not at all.
 */
#include "handshake-broker.h"
#include "routing.h"
#include "worker-table.h"
#include "tls-setup.h"
#include "socket.h"
#include "trv-log.h"
#include "peer.h"
#include <openssl/crypto.h>
#include <new>

namespace supervision {

void keep_a_handshaker(Supervisor &sv, int64_t now)
{
    if (sv.handshaker || now < sv.handshaker_retry_at || !daemon_tls_wanted(*sv.settings))
        return;
    sv.handshaker = spawn_worker(sv, true);
    if (sv.handshaker)
        sv.handshaker->label = "the handshake process";
    else
        sv.handshaker_retry_at = now + spare_retry_ns;
}

void start_handshake(Supervisor &sv, Pending &p, uint64_t appid)
{
    keep_a_handshaker(sv, trv_rpc_monotonic_ns());
    if (!sv.handshaker) {
        trv_rpc_warn("refusing a TLS connection of %s: the handshake process is not running",
                     trv_rpc_peer_describe(p.peer).c_str());
        close_fd(&p.fd);
        return;
    }
    Handover h = {p.fd, {}};
    h.msg.kind = CHANNEL_CONNECTION;
    h.msg.appid = appid;
    h.msg.first_request_deadline = p.deadline;
    h.msg.token = ++sv.last_token;
    auto kept = sv.handshaking.emplace(h.msg.token, p).first;
    kept->second.fd = -1;
    try {
        send_or_queue(sv.handshaker, h);
    } catch (const std::bad_alloc &) {
        sv.handshaking.erase(kept);
        throw;
    }
    p.fd = -1;
}

/* What the handshake process said of a connection. */
void handshake_done(Supervisor &sv, ChannelMessage &msg, int fd)
{
    auto it = sv.handshaking.find(msg.token);
    if (it != sv.handshaking.end()) {
        Pending p = it->second;
        sv.handshaking.erase(it);
        if (msg.kind == CHANNEL_AUTHENTICATED && fd != -1) {
            p.fd = fd;
            fd = -1;
            commit(sv, p, msg.appid, &msg);
        }
        if (msg.kind == CHANNEL_REFUSED)
            trv_rpc_count_refused(TRV_REFUSED_TLS);
    }
    if (fd != -1)
        close(fd);
    OPENSSL_cleanse(&msg.tls, sizeof(msg.tls));
}

} // namespace supervision
