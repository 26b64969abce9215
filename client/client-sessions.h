/*
 * The sessions this application has opened through the client, with their
 * slot.
 *
 * The daemon's module is shared by every application, and its
 * C_CloseAllSessions and the daemon's C_Finalize act on all of them.  The
 * client therefore closes its own application's sessions one by one, and
 * needs to know which they are.  The application pointer and notification
 * callback given to C_OpenSession stay here too: the daemon passes none on.
 *
 * Not locked itself: the client state guards it.
 */
#ifndef TRV_CLIENT_SESSIONS_H
#define TRV_CLIENT_SESSIONS_H

#include "trv-pkcs11.h"

#include <unordered_map>
#include <vector>

namespace trv_client {

struct SessionRecord {
    CK_SLOT_ID slot;
    CK_VOID_PTR application;
    CK_NOTIFY notify;
    /* The mechanisms of the message-based operations (encrypt, decrypt,
     * sign, verify) started last, which say how the parameter of each of
     * their messages is laid out. */
    CK_MECHANISM_TYPE message[4] = {CK_UNAVAILABLE_INFORMATION, CK_UNAVAILABLE_INFORMATION,
                                    CK_UNAVAILABLE_INFORMATION, CK_UNAVAILABLE_INFORMATION};
};

class SessionTable {
public:
    void add(CK_SESSION_HANDLE handle, const SessionRecord &record);
    void remove(CK_SESSION_HANDLE handle);
    /* The session's record, null for a session not opened here. */
    SessionRecord *find(CK_SESSION_HANDLE handle);
    /* The handles of the sessions on `slot`. */
    std::vector<CK_SESSION_HANDLE> on_slot(CK_SLOT_ID slot) const;
    std::vector<CK_SESSION_HANDLE> all() const;
    void clear();

private:
    std::unordered_map<CK_SESSION_HANDLE, SessionRecord> records_;
};

} // namespace trv_client

#endif
