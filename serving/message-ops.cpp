/*
 * Remembers, for each session handle, the mechanism last begun for each of four message
 * operations, in one process-wide table. A begin fills a slot that later lookups read until it is
 * overwritten or the session is forgotten. Every access holds the table's lock, so threads may
 * overlap.
 */
#include "message-ops.h"

#include <array>
#include <new>
#include <unordered_map>

namespace {

/* The four operations' mechanisms; CK_UNAVAILABLE_INFORMATION for none. */
using Mechanisms = std::array<CK_MECHANISM_TYPE, 4>;

struct MessageOps {
    std::mutex lock;
    std::unordered_map<CK_SESSION_HANDLE, Mechanisms> sessions;
};

MessageOps &ops()
{
    static MessageOps table;
    return table;
}

} // namespace

void trv_message_ops_begin(CK_SESSION_HANDLE session, TrvMessageOp op, CK_MECHANISM_TYPE mechanism)
{
    MessageOps &t = ops();
    std::lock_guard<std::mutex> hold(t.lock);
    auto at = t.sessions.find(session);
    if (at == t.sessions.end()) {
        // The array starts uninitialised, so it is filled first: after a session's first begin,
        // its other three slots must read as none.
        Mechanisms none;
        none.fill(CK_UNAVAILABLE_INFORMATION);
        at = t.sessions.emplace(session, none).first;
    }
    at->second[op] = mechanism;
}

bool trv_message_ops_mechanism(CK_SESSION_HANDLE session, TrvMessageOp op, CK_MECHANISM_TYPE *mechanism)
{
    MessageOps &t = ops();
    std::lock_guard<std::mutex> hold(t.lock);
    auto at = t.sessions.find(session);
    // False for an unknown session or an operation not begun in it; `*mechanism` is then left
    // untouched.
    if (at == t.sessions.end() || at->second[op] == CK_UNAVAILABLE_INFORMATION)
        return false;
    *mechanism = at->second[op];
    return true;
}

void trv_message_ops_forget(CK_SESSION_HANDLE session)
{
    MessageOps &t = ops();
    std::lock_guard<std::mutex> hold(t.lock);
    // Erasing a session that was never recorded does nothing.
    t.sessions.erase(session);
}

bool trv_message_ops_sessions(std::vector<CK_SESSION_HANDLE> *sessions)
{
    MessageOps &t = ops();
    std::lock_guard<std::mutex> hold(t.lock);
    try {
        sessions->clear();
        // Reserving up front means the copying below cannot run out of memory; on failure the list
        // is left empty.
        sessions->reserve(t.sessions.size());
    } catch (const std::bad_alloc &) {
        return false;
    }
    for (const auto &entry : t.sessions)
        sessions->push_back(entry.first);
    return true;
}
