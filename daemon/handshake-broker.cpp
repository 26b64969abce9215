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
#include <errno.h>
#include <string.h>
#include <new>

namespace supervision {

namespace {

HandshakeProcess *start_handshake_process(Supervisor &sv)
{
    auto h = std::make_unique<HandshakeProcess>();
    h->label = "the handshake process";
    make_room(sv.handshake_processes, sv.handshake_processes.size() + 1);
    make_poll_room(sv, sv.pending.size(), sv.workers.size());
    if (!start_child(sv, ProcessRole::handshake, h.get()))
        return nullptr;
    sv.handshake_processes.push_back(std::move(h));
    return sv.handshake_processes.back().get();
}

/* The handshake process's channel closed without this process closing it
 * first: it has ended, and its handshakes with it. */
void handshaker_gone(Supervisor &sv, HandshakeProcess *h)
{
    if (h == sv.handshaker) {
        sv.handshaker = nullptr;
        sv.handshaking.clear();
        sv.handshaker_retry_at = trv_rpc_monotonic_ns() + spare_retry_ns;
    }
    retire_child(h);
    h->retiring = false;
}

/* What the handshake process said of a connection. */
void handshake_done(Supervisor &sv, Handover &back)
{
    auto it = sv.handshaking.find(back.msg.token);
    if (it == sv.handshaking.end())
        return;
    Pending p = std::move(it->second);
    sv.handshaking.erase(it);
    if (back.msg.kind == CHANNEL_AUTHENTICATED && back.fd) {
        p.fd = std::move(back.fd);
        commit(sv, p, back.msg.appid, &back.msg, false);
    }
    if (back.msg.kind == CHANNEL_REFUSED)
        trv_rpc_count_refused(TRV_REFUSED_TLS);
}

} // namespace

void keep_a_handshaker(Supervisor &sv, int64_t now)
{
    if (sv.handshaker || now < sv.handshaker_retry_at || !daemon_tls_wanted(*sv.settings))
        return;
    try {
        sv.handshaker = start_handshake_process(sv);
    } catch (const std::bad_alloc &) {
        trv_rpc_warn("couldn't start a worker: out of memory");
    }
    if (!sv.handshaker)
        sv.handshaker_retry_at = now + spare_retry_ns;
}

void start_handshake(Supervisor &sv, Pending &p, uint64_t appid)
{
    keep_a_handshaker(sv, trv_rpc_monotonic_ns());
    if (!sv.handshaker) {
        trv_rpc_warn("refusing a TLS connection of %s: the handshake process is not running",
                     trv_rpc_peer_describe(p.peer).c_str());
        p.fd.reset();
        return;
    }
    /* What comes back with the connection: its peer, and by when. */
    Pending held;
    held.id_deadline = p.id_deadline;
    held.deadline = p.deadline;
    held.peer = p.peer;
    held.peer_key = p.peer_key;
    memcpy(held.id, p.id, sizeof(held.id));
    held.got = p.got;
    uint64_t token = ++sv.last_token;
    auto kept = sv.handshaking.emplace(token, std::move(held)).first;
    Handover h;
    h.msg.kind = CHANNEL_CONNECTION;
    h.msg.appid = appid;
    h.msg.first_request_deadline = p.deadline;
    h.msg.token = token;
    h.fd = std::move(p.fd);
    try {
        send_or_queue(sv.handshaker, std::move(h));
    } catch (const std::bad_alloc &) {
        sv.handshaking.erase(kept);
        throw;
    }
}

void read_handshake_channel(Supervisor &sv, HandshakeProcess *h)
{
    for (;;) {
        Handover back;
        int fd;
        int got = channel_receive(h->control.get(), &back.msg, &fd);
        back.fd.reset(fd);
        if (got > 0 && back.msg.kind != CHANNEL_READY) {
            handshake_done(sv, back);
            continue;
        }
        if (got < 0 && errno == EAGAIN)
            return;
        if (got <= 0) {
            handshaker_gone(sv, h);
            return;
        }
        h->ready = true;
        hand_over_queued(h);
        if (!h->control)
            return;
    }
}

void child_exited(Supervisor &sv, HandshakeProcess *h)
{
    if (h->control)
        handshaker_gone(sv, h);
    h->exited.reset();
}

} // namespace supervision
