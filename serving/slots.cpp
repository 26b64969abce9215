#include "slots.h"

#include <p11-kit/uri.h>

#include <algorithm>
#include <memory>
#include <shared_mutex>

/*
 * The filter is a function list of its own: the module's entries, with the
 * slot entries replaced by ones that check the slot first.  The handlers
 * call it as they would call the module, so serving a chosen token costs
 * nothing on the session calls and one lookup on the slot calls.
 *
 * Which slots are served is decided when the filter is made and again at
 * every C_GetSlotList, as applications find slots there; a slot event also
 * decides again for its slot, so a token that arrives or changes is seen.
 */

namespace {

const P11KitUriType kUriTypes = (P11KitUriType)(P11_KIT_URI_FOR_MODULE_WITH_VERSION | P11_KIT_URI_FOR_SLOT | P11_KIT_URI_FOR_TOKEN);

struct UriFree {
    void operator()(P11KitUri *uri) const { p11_kit_uri_free(uri); }
};
using Uri = std::unique_ptr<P11KitUri, UriFree>;

bool parse_uris(const char *text, std::vector<Uri> *out, std::string *why)
{
    const char *blanks = " \t\r\n";
    std::string all(text);
    size_t at = all.find_first_not_of(blanks);
    while (at != std::string::npos) {
        size_t end = all.find_first_of(blanks, at);
        std::string one = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
        Uri uri(p11_kit_uri_new());
        if (!uri) {
            *why = "out of memory";
            return false;
        }
        int rc = p11_kit_uri_parse(one.c_str(), kUriTypes, uri.get());
        if (rc != P11_KIT_URI_OK) {
            const char *message = p11_kit_uri_message(rc);
            *why = "not a PKCS #11 URI: " + one + (message ? std::string(": ") + message : std::string());
            return false;
        }
        if (p11_kit_uri_any_unrecognized(uri.get())) {
            *why = "attributes that name no module, slot or token (such as object, id or type): " + one;
            return false;
        }
        out->push_back(std::move(uri));
        at = all.find_first_not_of(blanks, end);
    }
    if (out->empty()) {
        *why = "no PKCS #11 URI given";
        return false;
    }
    return true;
}

struct Filter {
    /* The 2.x list at its start; the 3.0 entries only when `real` has
     * them (none takes a slot). */
    CK_FUNCTION_LIST_3_0 list;
    CK_FUNCTION_LIST_PTR real;
    std::vector<Uri> uris;
    CK_INFO module_info;
    /* The slots served, sorted. */
    std::shared_mutex lock;
    std::vector<CK_SLOT_ID> served;
};

Filter *filter;

bool uri_matches(P11KitUri *uri, CK_SLOT_ID id, const CK_SLOT_INFO &slot, const CK_TOKEN_INFO &token)
{
    CK_SLOT_ID wanted = p11_kit_uri_get_slot_id(uri);
    return p11_kit_uri_match_module_info(uri, &filter->module_info) &&
           (wanted == (CK_SLOT_ID)-1 || wanted == id) && p11_kit_uri_match_slot_info(uri, &slot) &&
           p11_kit_uri_match_token_info(uri, &token);
}

/* Asks the module whether slot `id` is to be served.  A slot without a
 * token matches only URIs that say nothing about the token: its token
 * information is all zeros, which p11-kit matches against absent
 * attributes only. */
bool slot_matches(CK_SLOT_ID id)
{
    CK_FUNCTION_LIST_PTR m = filter->real;
    CK_SLOT_INFO slot = {};
    if (!m->C_GetSlotInfo || m->C_GetSlotInfo(id, &slot) != CKR_OK)
        return false;
    CK_TOKEN_INFO token = {};
    if ((slot.flags & CKF_TOKEN_PRESENT) && (!m->C_GetTokenInfo || m->C_GetTokenInfo(id, &token) != CKR_OK))
        token = CK_TOKEN_INFO{};
    for (const Uri &uri : filter->uris)
        if (uri_matches(uri.get(), id, slot, token))
            return true;
    return false;
}

bool is_served(CK_SLOT_ID id)
{
    std::shared_lock<std::shared_mutex> hold(filter->lock);
    return std::binary_search(filter->served.begin(), filter->served.end(), id);
}

/* Decides slot `id` again; returns whether it was served before. */
bool decide_again(CK_SLOT_ID id, bool *now)
{
    *now = slot_matches(id);
    std::unique_lock<std::shared_mutex> hold(filter->lock);
    auto at = std::lower_bound(filter->served.begin(), filter->served.end(), id);
    bool was = at != filter->served.end() && *at == id;
    if (*now && !was)
        filter->served.insert(at, id);
    else if (!*now && was)
        filter->served.erase(at);
    return was;
}

/* Every slot of the module, whatever its token. */
CK_RV all_slots(std::vector<CK_SLOT_ID> *slots)
{
    for (;;) {
        CK_ULONG count = 0;
        CK_RV rv = filter->real->C_GetSlotList(CK_FALSE, nullptr, &count);
        if (rv != CKR_OK)
            return rv;
        slots->resize(count ? count : 1);
        rv = filter->real->C_GetSlotList(CK_FALSE, slots->data(), &count);
        if (rv == CKR_BUFFER_TOO_SMALL)
            continue; /* a slot came between the two calls */
        if (rv == CKR_OK)
            slots->resize(count);
        return rv;
    }
}

CK_RV decide_all()
{
    std::vector<CK_SLOT_ID> slots;
    CK_RV rv = all_slots(&slots);
    if (rv != CKR_OK)
        return rv;
    std::vector<CK_SLOT_ID> served;
    for (CK_SLOT_ID id : slots)
        if (slot_matches(id))
            served.push_back(id);
    std::sort(served.begin(), served.end());
    std::unique_lock<std::shared_mutex> hold(filter->lock);
    filter->served.swap(served);
    return CKR_OK;
}

/* ------------------------------------------------- the filtered entries */

CK_RV get_slot_list(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count)
{
    if (!count)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = decide_all();
    if (rv != CKR_OK)
        return rv;
    std::vector<CK_SLOT_ID> shown;
    {
        std::shared_lock<std::shared_mutex> hold(filter->lock);
        shown = filter->served;
    }
    if (present) {
        auto absent = [](CK_SLOT_ID id) {
            /* Served slots answered C_GetSlotInfo when they were chosen. */
            CK_SLOT_INFO slot = {};
            return filter->real->C_GetSlotInfo(id, &slot) != CKR_OK || !(slot.flags & CKF_TOKEN_PRESENT);
        };
        shown.erase(std::remove_if(shown.begin(), shown.end(), absent), shown.end());
    }
    if (!list) {
        *count = shown.size();
        return CKR_OK;
    }
    if (*count < shown.size()) {
        *count = shown.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(shown.begin(), shown.end(), list);
    *count = shown.size();
    return CKR_OK;
}

CK_RV get_slot_info(CK_SLOT_ID id, CK_SLOT_INFO_PTR info)
{
    return is_served(id) ? filter->real->C_GetSlotInfo(id, info) : CKR_SLOT_ID_INVALID;
}

CK_RV get_token_info(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info)
{
    return is_served(id) ? filter->real->C_GetTokenInfo(id, info) : CKR_SLOT_ID_INVALID;
}

CK_RV get_mechanism_list(CK_SLOT_ID id, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count)
{
    return is_served(id) ? filter->real->C_GetMechanismList(id, list, count) : CKR_SLOT_ID_INVALID;
}

CK_RV get_mechanism_info(CK_SLOT_ID id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info)
{
    return is_served(id) ? filter->real->C_GetMechanismInfo(id, type, info) : CKR_SLOT_ID_INVALID;
}

CK_RV init_token(CK_SLOT_ID id, CK_UTF8CHAR_PTR pin, CK_ULONG pin_len, CK_UTF8CHAR_PTR label)
{
    return is_served(id) ? filter->real->C_InitToken(id, pin, pin_len, label) : CKR_SLOT_ID_INVALID;
}

CK_RV open_session(CK_SLOT_ID id, CK_FLAGS flags, CK_VOID_PTR app, CK_NOTIFY notify, CK_SESSION_HANDLE_PTR session)
{
    return is_served(id) ? filter->real->C_OpenSession(id, flags, app, notify, session) : CKR_SLOT_ID_INVALID;
}

CK_RV close_all_sessions(CK_SLOT_ID id)
{
    return is_served(id) ? filter->real->C_CloseAllSessions(id) : CKR_SLOT_ID_INVALID;
}

/* An event on a slot that is hidden before and after it is not passed on:
 * a blocking wait goes on, one that does not block reports no event (the
 * next call looks for the next one).  A slot whose token left or stopped
 * matching still reports its event, so that the application learns that
 * the token is gone. */
CK_RV wait_for_slot_event(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved)
{
    for (;;) {
        CK_RV rv = filter->real->C_WaitForSlotEvent(flags, slot, reserved);
        if (rv != CKR_OK || !slot)
            return rv;
        bool now;
        if (decide_again(*slot, &now) || now)
            return rv;
        if (flags & CKF_DONT_BLOCK)
            return CKR_NO_EVENT;
    }
}

template <typename Fn> void wrap(Fn *entry, Fn replacement)
{
    if (*entry)
        *entry = replacement;
}

} // namespace

bool trv_rpc_slots_check(const char *uris, std::string *why)
{
    std::vector<Uri> parsed;
    return parse_uris(uris, &parsed, why);
}

void trv_rpc_slots_refresh(void)
{
    if (filter && filter->real->C_GetSlotList)
        decide_all();
}

long trv_rpc_slots_served(void)
{
    if (!filter)
        return -1;
    std::shared_lock<std::shared_mutex> hold(filter->lock);
    return (long)filter->served.size();
}

CK_FUNCTION_LIST_PTR trv_rpc_slots_filter(CK_FUNCTION_LIST_PTR module, const char *uris, std::string *why)
{
    if (!uris || !*uris)
        return module;
    std::unique_ptr<Filter> made(new Filter);
    if (!parse_uris(uris, &made->uris, why))
        return nullptr;
    made->real = module;
    made->module_info = CK_INFO{};
    /* A module without C_GetInfo matches only URIs that name no library
     * attributes, as its information is then all zeros. */
    if (module->C_GetInfo)
        module->C_GetInfo(&made->module_info);
    made->list = CK_FUNCTION_LIST_3_0{};
    if (CK_FUNCTION_LIST_3_0 *v3 = trv_function_list_v3(module))
        made->list = *v3;
    else
        memcpy(&made->list, module, sizeof(*module));
    CK_FUNCTION_LIST_3_0 &l = made->list;
    wrap(&l.C_GetSlotList, get_slot_list);
    wrap(&l.C_GetSlotInfo, get_slot_info);
    wrap(&l.C_GetTokenInfo, get_token_info);
    wrap(&l.C_GetMechanismList, get_mechanism_list);
    wrap(&l.C_GetMechanismInfo, get_mechanism_info);
    wrap(&l.C_InitToken, init_token);
    wrap(&l.C_OpenSession, open_session);
    wrap(&l.C_CloseAllSessions, close_all_sessions);
    wrap(&l.C_WaitForSlotEvent, wait_for_slot_event);
    filter = made.release();
    if (module->C_GetSlotList)
        decide_all();
    return reinterpret_cast<CK_FUNCTION_LIST_PTR>(&filter->list);
}
