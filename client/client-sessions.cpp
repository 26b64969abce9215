/*
 * Maps each session handle to its record; the listings return copies of the handles, so a caller
 * can remove sessions while walking one.
 */
#include "client-sessions.h"

namespace trv_client {

void SessionTable::add(CK_SESSION_HANDLE handle, const SessionRecord &record)
{
    // A handle already present gets the whole new record, message mechanisms included.
    records_[handle] = record;
}

void SessionTable::remove(CK_SESSION_HANDLE handle)
{
    records_.erase(handle);
}

SessionRecord *SessionTable::find(CK_SESSION_HANDLE handle)
{
    auto at = records_.find(handle);
    // Points into the map: removing the entry or clearing the table leaves it dangling, so use it
    // under the lock that covered the lookup.
    return at == records_.end() ? nullptr : &at->second;
}

std::vector<CK_SESSION_HANDLE> SessionTable::on_slot(CK_SLOT_ID slot) const
{
    std::vector<CK_SESSION_HANDLE> handles;
    for (const auto &entry : records_)
        if (entry.second.slot == slot)
            handles.push_back(entry.first);
    return handles;
}

std::vector<CK_SESSION_HANDLE> SessionTable::all() const
{
    std::vector<CK_SESSION_HANDLE> handles;
    handles.reserve(records_.size());
    for (const auto &entry : records_)
        handles.push_back(entry.first);
    return handles;
}

void SessionTable::clear()
{
    records_.clear();
}

} // namespace trv_client
