/*
 * One handler per carried PKCS #11 function.
 *
 * Every handler follows one template: log "<name>: enter", fetch the
 * module's entry (a null entry answers CKR_GENERAL_ERROR without reading the
 * request), read the arguments in signature order, call the module, write
 * the outputs in signature order, log "ret: %d".  The template is written
 * once, in `forward`; a handler names its call id, its module entry and the
 * kind of each module argument, and the argument kinds below do the reading
 * and writing.  Only C_Initialize, C_Finalize and C_WaitForSlotEvent need
 * code of their own.
 */
#include "handlers.h"

#include "marshal.h"
#include "mechparam.h"
#include "message-ops.h"
#include "policy.h"
#include "registry.h"
#include "records.h"
#include "slots.h"
#include "socket.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <new>
#include <tuple>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

/* ------------------------------------------------------- module calls */

/* Calls the module, one call at a time when it was initialised without
 * locking. */
template <typename Fn, typename... Args> CK_RV call_module(Fn fn, Args... args)
{
    if (trv_module_serialized) {
        std::lock_guard<std::mutex> hold(trv_module_lock);
        return fn(args...);
    }
    return fn(args...);
}

/* ------------------------------------------------------ argument kinds */

/* Each kind reads its field(s) from the request, gives the module its
 * argument(s) and, for outputs, writes the response field(s).  `write` gets
 * the result so far and returns the new one.  `request` and `response` are
 * the codes of the fields it reads and writes: the kinds of a handler, in
 * order, must spell its call's signatures (see `check_kinds`). */

/* "u": a CK_ULONG passed by value. */
struct Ulong {
    static constexpr const char *request = "u", *response = "";
    CK_ULONG value = 0;
    CK_RV read(CallState *cs) { return trv_rpc_message_read_ulong(cs->req, &value) ? CKR_OK : CKR_DEVICE_ERROR; }
    auto args() { return std::make_tuple(value); }
    CK_RV write(CallState *, CK_RV ret) { return ret; }
};

/* "y": a CK_BBOOL passed by value. */
struct Byte {
    static constexpr const char *request = "y", *response = "";
    CK_BYTE value = 0;
    CK_RV read(CallState *cs) { return trv_rpc_message_read_byte(cs->req, &value) ? CKR_OK : CKR_DEVICE_ERROR; }
    auto args() { return std::make_tuple((CK_BBOOL)value); }
    CK_RV write(CallState *, CK_RV ret) { return ret; }
};

/* "ay": bytes and their length, pointing into the request. */
struct Bytes {
    static constexpr const char *request = "ay", *response = "";
    CK_BYTE_PTR data = nullptr;
    CK_ULONG len = 0;
    CK_RV read(CallState *cs) { return proto_read_byte_array(cs, &data, &len); }
    auto args() { return std::make_tuple(data, len); }
    CK_RV write(CallState *, CK_RV ret) { return ret; }
};

/* "z": a NUL-terminated copy of a string. */
struct String {
    static constexpr const char *request = "z", *response = "";
    CK_UTF8CHAR_PTR text = nullptr;
    CK_RV read(CallState *cs) { return proto_read_null_string(cs, &text); }
    auto args() { return std::make_tuple(text); }
    CK_RV write(CallState *, CK_RV ret) { return ret; }
};

/* "M": a mechanism, passed by address. */
struct Mechanism {
    static constexpr const char *request = "M", *response = "";
    CK_MECHANISM mech = {0, nullptr, 0};
    CK_RV read(CallState *cs) { return proto_read_mechanism(cs, &mech); }
    auto args() { return std::make_tuple(&mech); }
    CK_RV write(CallState *, CK_RV ret) { return ret; }
};

/* "aA": a template with the client's values, and its count. */
struct Template {
    static constexpr const char *request = "aA", *response = "";
    CK_ATTRIBUTE_PTR attrs = nullptr;
    CK_ULONG count = 0;
    CK_RV read(CallState *cs) { return proto_read_attribute_array(cs, &attrs, &count); }
    auto args() { return std::make_tuple(attrs, count); }
    CK_RV write(CallState *, CK_RV ret) { return ret; }
};

/* "fy" answered by "ay": an output buffer and the address of its length. */
struct OutBytes {
    static constexpr const char *request = "fy", *response = "ay";
    CK_BYTE_PTR buffer = nullptr;
    CK_ULONG len = 0;
    CK_ULONG capacity = 0;
    CK_RV read(CallState *cs)
    {
        CK_RV rv = proto_read_byte_buffer(cs, &buffer, &len);
        capacity = len;
        return rv;
    }
    auto args() { return std::make_tuple(buffer, &len); }
    CK_RV write(CallState *cs, CK_RV ret)
    {
        /* A module that claims more output than the buffer held gets its
         * length sent, never the bytes past the buffer. */
        return proto_write_byte_array(cs, len > capacity ? nullptr : buffer, len, ret);
    }
};

/* "fy" of C_GenerateRandom, whose module entry takes the count by value:
 * the length stays the capacity. */
struct OutBytesByValue : OutBytes {
    auto args() { return std::make_tuple(buffer, len); }
};

/* "fu" answered by "au": a handle or mechanism list and its count. */
struct OutUlongs {
    static constexpr const char *request = "fu", *response = "au";
    CK_ULONG_PTR buffer = nullptr;
    CK_ULONG count = 0;
    CK_ULONG capacity = 0;
    CK_RV read(CallState *cs)
    {
        CK_RV rv = proto_read_ulong_buffer(cs, &buffer, &count);
        capacity = count;
        return rv;
    }
    auto args() { return std::make_tuple(buffer, &count); }
    CK_RV write(CallState *cs, CK_RV ret)
    {
        return proto_write_ulong_array(cs, count > capacity ? nullptr : buffer, count, ret);
    }
};

/* "fu" of C_FindObjects: the maximum count goes by value, the found count
 * comes back through its own local. */
struct OutHandles {
    static constexpr const char *request = "fu", *response = "au";
    CK_ULONG_PTR buffer = nullptr;
    CK_ULONG max = 0;
    CK_ULONG found = 0;
    CK_RV read(CallState *cs) { return proto_read_ulong_buffer(cs, &buffer, &max); }
    auto args() { return std::make_tuple(buffer, max, &found); }
    CK_RV write(CallState *cs, CK_RV ret)
    {
        return proto_write_ulong_array(cs, found > max ? nullptr : buffer, found, ret);
    }
};

/* "fA" answered by "aAu": the template of C_GetAttributeValue, its values
 * sent only from the buffers given to the module. */
struct OutAttributes {
    static constexpr const char *request = "fA", *response = "aAu";
    CK_ATTRIBUTE_PTR attrs = nullptr;
    CK_ULONG count = 0;
    const TrvGivenBuffer *given = nullptr;
    CK_RV read(CallState *cs) { return proto_read_attribute_buffers(cs, &attrs, &count, &given); }
    auto args() { return std::make_tuple(attrs, count); }
    CK_RV write(CallState *cs, CK_RV ret) { return proto_write_attribute_answer(cs, attrs, count, given, ret); }
};

/* "u" in the response: a handle or size the module stores in a local. */
struct OutUlong {
    static constexpr const char *request = "", *response = "u";
    CK_ULONG value = 0;
    CK_RV read(CallState *) { return CKR_OK; }
    auto args() { return std::make_tuple(&value); }
    CK_RV write(CallState *cs, CK_RV ret)
    {
        if (ret != CKR_OK)
            return ret;
        return trv_rpc_message_write_ulong(cs->resp, value) ? CKR_OK : CKR_DEVICE_MEMORY;
    }
};

/* An information record the module fills, written field by field. */
template <typename Record, CK_RV (*Writer)(CallState *, Record *)> struct OutRecord {
    static constexpr const char *request = "", *response = trv_rpc_record_signature<Record>.codes;
    Record record{};
    CK_RV read(CallState *) { return CKR_OK; }
    auto args() { return std::make_tuple(&record); }
    CK_RV write(CallState *cs, CK_RV ret) { return ret == CKR_OK ? Writer(cs, &record) : ret; }
};

/* A null pointer argument: C_OpenSession's application data and callback,
 * C_WaitForSlotEvent's reserved argument. */
struct Null {
    static constexpr const char *request = "", *response = "";
    CK_RV read(CallState *) { return CKR_OK; }
    auto args() { return std::make_tuple(nullptr); }
    CK_RV write(CallState *, CK_RV ret) { return ret; }
};

/* "uMu" of C_Message*Init: the session, the mechanism and the key; once
 * the module has started the operation, its mechanism is what the
 * messages' parameters are rebuilt by. */
template <TrvMessageOp Op> struct MessageInit {
    static constexpr const char *request = "uMu", *response = "";
    Ulong session;
    Mechanism mechanism;
    Ulong key;
    CK_RV read(CallState *cs)
    {
        CK_RV rv = session.read(cs);
        if (rv == CKR_OK)
            rv = mechanism.read(cs);
        if (rv == CKR_OK)
            rv = key.read(cs);
        return rv;
    }
    auto args() { return std::make_tuple(session.value, &mechanism.mech, key.value); }
    CK_RV write(CallState *, CK_RV ret)
    {
        if (ret == CKR_OK)
            trv_message_ops_begin(session.value, Op, mechanism.mech.mechanism);
        return ret;
    }
};

/* "uay" answered by "ay": the session and the parameter of one message of
 * its operation Op.  A parameter of a mechanism with a flattened form is
 * rebuilt, its buffers the daemon's own, and what the module left in them
 * goes back; any other travels as its bytes, and nothing comes back. */
template <TrvMessageOp Op> struct SessionMessage {
    static constexpr const char *request = "uay", *response = "ay";
    Ulong session;
    CK_MECHANISM_TYPE mechanism = 0;
    bool rebuilt = false;
    void *param = nullptr;
    CK_ULONG len = 0;
    CK_RV read(CallState *cs)
    {
        CK_RV rv = session.read(cs);
        Bytes given;
        if (rv == CKR_OK)
            rv = given.read(cs);
        param = given.data;
        len = given.len;
        return rv;
    }
    /* Once the whole request is read. */
    CK_RV ready(CallState *cs)
    {
        /* No operation started here: the module has none to go on with. */
        if (!trv_message_ops_mechanism(session.value, Op, &mechanism))
            return CKR_OPERATION_NOT_INITIALIZED;
        if (!param || !trv_msg_param_is_flattened(mechanism))
            return CKR_OK;
        rebuilt = true;
        return trv_msg_param_unflatten(
            mechanism, static_cast<const unsigned char *>(param), (uint32_t)len,
            [](void *ctx, size_t size) -> void * {
                return size > INT32_MAX ? nullptr : call_alloc(static_cast<CallState *>(ctx), (int)size);
            },
            cs, &param, &len);
    }
    auto args() { return std::make_tuple(session.value, param, len); }
    CK_RV write(CallState *cs, CK_RV ret)
    {
        if (ret != CKR_OK && ret != CKR_BUFFER_TOO_SMALL)
            return ret;
        if (!rebuilt)
            return trv_rpc_message_write_byte_array(cs->resp, nullptr, 0) ? ret : CKR_DEVICE_MEMORY;
        TRV_RPC_CLAIM(cs->resp, "ay");
        NibBuffer *out = &cs->resp->buffer;
        nib_buffer_add_byte(out, 1);
        uint32_t at = out->length;
        nib_buffer_add_uint32(out, 0);
        if (trv_msg_param_write_back(mechanism, param, out) != CKR_OK || nib_buffer_failed(out))
            return CKR_DEVICE_MEMORY;
        nib_buffer_encode_uint32(out->data + at, out->length - at - 4);
        return ret;
    }
};

/* "yfy" answered by "ay": an output the application may not ask for at
 * all (C_SignMessageNext before the last part passes no length). */
struct OptionalOutBytes {
    static constexpr const char *request = "yfy", *response = "ay";
    Byte wanted;
    OutBytes out;
    CK_RV read(CallState *cs)
    {
        CK_RV rv = wanted.read(cs);
        return rv == CKR_OK ? out.read(cs) : rv;
    }
    auto args() { return std::make_tuple(out.buffer, wanted.value ? &out.len : nullptr); }
    CK_RV write(CallState *cs, CK_RV ret)
    {
        if (!wanted.value)
            return proto_write_byte_array(cs, nullptr, 0, ret);
        return out.write(cs, ret);
    }
};

using Info = OutRecord<CK_INFO, proto_write_info>;
using SlotInfo = OutRecord<CK_SLOT_INFO, proto_write_slot_info>;
using TokenInfo = OutRecord<CK_TOKEN_INFO, proto_write_token_info>;
using MechanismInfo = OutRecord<CK_MECHANISM_INFO, proto_write_mechanism_info>;
using SessionInfo = OutRecord<CK_SESSION_INFO, proto_write_session_info>;

/* ------------------------------------------------------------ template */

/* "<name>: enter", as trv_rpc_debug("%s: enter", name) writes it. */
void log_enter(int id)
{
    char text[TRV_RPC_MAX_NAME + 8];
    const char *name = trv_rpc_calls[id].name;
    size_t n = strlen(name);
    memcpy(text, name, n);
    memcpy(text + n, ": enter", 7);
    trv_rpc_debug_text(text, n + 7);
}

/* "ret: %d" with the result as a signed int, formatted by hand. */
CK_RV log_return(CK_RV ret)
{
    char digits[12];
    char *end = digits + sizeof(digits), *p = end;
    int value = (int)ret;
    unsigned magnitude = value < 0 ? 0u - (unsigned)value : (unsigned)value;
    do
        *--p = (char)('0' + magnitude % 10);
    while (magnitude /= 10);
    if (value < 0)
        *--p = '-';
    char text[20];
    memcpy(text, "ret: ", 5);
    memcpy(text + 5, p, (size_t)(end - p));
    trv_rpc_debug_text(text, 5 + (size_t)(end - p));
    return ret;
}

template <typename... Kinds, size_t... I>
CK_RV read_all_args(CallState *cs, std::tuple<Kinds...> &kinds, std::index_sequence<I...>)
{
    CK_RV ret = CKR_OK;
    /* In signature order, stopping at the first failure. */
    ((ret == CKR_OK ? (void)(ret = std::get<I>(kinds).read(cs)) : (void)0), ...);
    return ret;
}

/* A kind may check what it read once the whole request is in (`ready`),
 * so that a request cut short is always a request that cannot be read. */
template <typename Kind> auto ready_of(Kind &k, CallState *cs, int) -> decltype(k.ready(cs))
{
    return k.ready(cs);
}
template <typename Kind> CK_RV ready_of(Kind &, CallState *, long)
{
    return CKR_OK;
}

template <typename... Kinds, size_t... I>
CK_RV make_all_ready(CallState *cs, std::tuple<Kinds...> &kinds, std::index_sequence<I...>)
{
    CK_RV ret = CKR_OK;
    ((ret == CKR_OK ? (void)(ret = ready_of(std::get<I>(kinds), cs, 0)) : (void)0), ...);
    return ret;
}

template <typename... Kinds, size_t... I>
CK_RV write_all_outputs(CallState *cs, std::tuple<Kinds...> &kinds, CK_RV ret, std::index_sequence<I...>)
{
    ((ret = std::get<I>(kinds).write(cs, ret)), ...);
    return ret;
}

/* A handler's kinds against its row of the call table: a kind that
 * disagrees does not compile. */
template <int Id, typename... Kinds> constexpr void check_kinds()
{
    static_assert(trv_rpc_requests_spell<Kinds...>(Id),
                  "the handler's argument kinds read the call's request signature, in order");
    static_assert(trv_rpc_responses_spell<Kinds...>(Id),
                  "the handler's argument kinds write the call's response signature, in order");
}

template <typename T> struct ListOf;
template <typename Fn, typename List> struct ListOf<Fn List::*> {
    using type = List;
};

/* The handler template: Member is the module's entry of the call's name,
 * in CK_FUNCTION_LIST or, for the functions of 3.0, CK_FUNCTION_LIST_3_0.
 * A 2.40 entry the module lacks answers CKR_GENERAL_ERROR, a 3.0 one
 * CKR_FUNCTION_NOT_SUPPORTED, as a module without 3.0 would. */
template <int Id, auto Member, typename... Kinds> CK_RV forward(CallState *cs)
{
    check_kinds<Id, Kinds...>();
    log_enter(Id);
    TRV_ASSERT(cs);
    TRV_ASSERT(pkcs11_module);
    using List = typename ListOf<decltype(Member)>::type;
    std::remove_reference_t<decltype(std::declval<List &>().*Member)> fn = nullptr;
    CK_RV missing = CKR_GENERAL_ERROR;
    if constexpr (std::is_same_v<List, CK_FUNCTION_LIST>) {
        fn = pkcs11_module->*Member;
    } else {
        CK_FUNCTION_LIST_3_0 *v3 = trv_function_list_v3(pkcs11_module);
        fn = v3 ? v3->*Member : nullptr;
        missing = CKR_FUNCTION_NOT_SUPPORTED;
    }
    if (!fn)
        return log_return(missing);

    std::tuple<Kinds...> kinds;
    auto order = std::index_sequence_for<Kinds...>{};
    CK_RV ret = read_all_args(cs, kinds, order);
    if (ret != CKR_OK)
        return log_return(ret);
    TRV_ASSERT(trv_rpc_message_is_verified(cs->req));
    ret = make_all_ready(cs, kinds, order);
    if (ret != CKR_OK)
        return log_return(ret);

    auto args = std::apply([](auto &...k) { return std::tuple_cat(k.args()...); }, kinds);
    ret = std::apply([fn](auto... a) { return call_module(fn, a...); }, args);
    return log_return(write_all_outputs(cs, kinds, ret, order));
}

#define FWD(Name, ...) forward<TRV_RPC_CALL_##Name, &CK_FUNCTION_LIST::Name, ##__VA_ARGS__>(cs)
#define FWD3(Name, ...) forward<TRV_RPC_CALL_##Name, &CK_FUNCTION_LIST_3_0::Name, ##__VA_ARGS__>(cs)

/* ---------------------------------------------------- special handlers */

/* A test of peers of different versions has this daemon answer as one
 * that knows only the 67 calls (TRV_RPC_TEST_AS_V1 set, to anything). */
bool answers_as_v1()
{
    static const bool as_v1 = secure_getenv("TRV_RPC_TEST_AS_V1") != nullptr;
    return as_v1;
}

/* The handshake's extension (see trv-rpc.h): the features the client
 * offers, when it offers any, and the answer with those this daemon has
 * too, after the response's header. */
CK_RV agree_on_features(CallState *cs)
{
    uint32_t magic, offered;
    if (answers_as_v1() || trv_rpc_message_remaining(cs->req) < 8 ||
        !trv_rpc_message_get_uint32(cs->req, &magic) || magic != TRV_RPC_EXTENSION_MAGIC ||
        !trv_rpc_message_get_uint32(cs->req, &offered))
        return CKR_OK;
    uint32_t agreed = offered & TRV_RPC_FEATURES_OFFERED;
    if ((agreed & TRV_RPC_FEATURE_V3_CALLS) && trv_function_list_v3(pkcs11_module))
        agreed |= TRV_RPC_FEATURE_MODULE_V3;
    const TrvServingPolicy &policy = trv_rpc_serving_policy();
    if ((offered & TRV_RPC_FEATURE_REINIT) && policy.finalize_module && policy.initialize_module)
        agreed |= TRV_RPC_FEATURE_REINIT;
    cs->features = agreed;
    nib_buffer_add_uint32(&cs->resp->buffer, TRV_RPC_EXTENSION_MAGIC);
    nib_buffer_add_uint32(&cs->resp->buffer, agreed);
    return nib_buffer_failed(&cs->resp->buffer) ? CKR_DEVICE_MEMORY : CKR_OK;
}

/* The module initialised again for the application that finalised it on
 * this connection (TRV_RPC_FEATURE_REINIT).  Its sessions were forgotten
 * with the module's; the slots served are chosen anew. */
CK_RV initialize_again(CallState *cs)
{
    const TrvServingPolicy &policy = trv_rpc_serving_policy();
    CK_RV ret = call_module(policy.initialize_module, policy.module_owner);
    if (ret != CKR_OK)
        return ret;
    cs->awaiting_reinit = false;
    cs->reinit_deadline = 0;
    trv_rpc_slots_refresh();
    pkcs11_module_finalized.store(false, std::memory_order_release);
    trv_rpc_log("Module initialised again for application %d-%d, on the connection that finalised it",
                (int32_t)(cs->appid >> 32), (int32_t)(uint32_t)cs->appid);
    return CKR_OK;
}

/* A client's C_Initialize proves it speaks this protocol: the module was
 * initialised by the daemon, at start-up, or is initialised again here
 * for the application that finalised it on this connection. */
CK_RV handshake(CallState *cs)
{
    log_enter(TRV_RPC_CALL_C_Initialize);
    TRV_ASSERT(cs);
    TRV_ASSERT(pkcs11_module);
    check_kinds<TRV_RPC_CALL_C_Initialize, Bytes>();
    Bytes given;
    CK_RV ret = given.read(cs);
    if (ret == CKR_OK) {
        if (given.len != TRV_RPC_HANDSHAKE_LEN || memcmp(given.data, TRV_RPC_HANDSHAKE, TRV_RPC_HANDSHAKE_LEN) != 0) {
            trv_rpc_warn("invalid handshake received from connecting module");
            ret = CKR_GENERAL_ERROR;
        }
        TRV_ASSERT(trv_rpc_message_is_verified(cs->req));
    }
    if (ret == CKR_OK && cs->awaiting_reinit)
        ret = initialize_again(cs);
    if (ret == CKR_OK)
        ret = agree_on_features(cs);
    return log_return(ret);
}

/* C_CloseSession: the session's message operations end with it. */
CK_RV close_session(CallState *cs)
{
    struct ForgetsSession : Ulong {
        CK_RV write(CallState *, CK_RV ret)
        {
            if (ret == CKR_OK)
                trv_message_ops_forget(value);
            return ret;
        }
    };
    return FWD(C_CloseSession, ForgetsSession);
}

/* The sessions with a message operation that are on `slot`, in
 * `sessions`, as the module says while they are still open (one it no
 * longer knows is among them).  False when out of memory. */
bool message_sessions_on(CK_SLOT_ID slot, std::vector<CK_SESSION_HANDLE> *sessions)
{
    if (!trv_message_ops_sessions(sessions))
        return false;
    CK_C_GetSessionInfo info_of = pkcs11_module->C_GetSessionInfo;
    auto elsewhere = [&](CK_SESSION_HANDLE session) {
        CK_SESSION_INFO info;
        return info_of && call_module(info_of, session, &info) == CKR_OK && info.slotID != slot;
    };
    sessions->erase(std::remove_if(sessions->begin(), sessions->end(), elsewhere), sessions->end());
    return true;
}

void forget_message_sessions(const std::vector<CK_SESSION_HANDLE> &sessions)
{
    for (CK_SESSION_HANDLE session : sessions)
        trv_message_ops_forget(session);
}

/* C_CloseAllSessions: the message operations of the sessions it closes,
 * those of its slot, end with them; the sessions of other slots, in shared
 * mode other applications' too, keep theirs. */
CK_RV close_all_sessions(CallState *cs)
{
    struct ForgetsSlot : Ulong {
        std::vector<CK_SESSION_HANDLE> closing;
        CK_RV ready(CallState *) { return message_sessions_on(value, &closing) ? CKR_OK : CKR_DEVICE_MEMORY; }
        CK_RV write(CallState *, CK_RV ret)
        {
            if (ret == CKR_OK)
                forget_message_sessions(closing);
            return ret;
        }
    };
    return FWD(C_CloseAllSessions, ForgetsSlot);
}

} // namespace

/* Closes the sessions on every slot with a token. */
CK_RV trv_rpc_close_all_sessions(void)
{
    CK_FUNCTION_LIST_PTR m = pkcs11_module;
    if (!m->C_GetSlotList)
        return CKR_GENERAL_ERROR;
    CK_ULONG count = 0;
    CK_RV ret = call_module(m->C_GetSlotList, (CK_BBOOL)CK_TRUE, (CK_SLOT_ID_PTR) nullptr, &count);
    if (ret != CKR_OK)
        return ret;
    std::unique_ptr<CK_SLOT_ID[]> slots(new (std::nothrow) CK_SLOT_ID[count ? count : 1]);
    if (!slots)
        return CKR_DEVICE_MEMORY;
    ret = call_module(m->C_GetSlotList, (CK_BBOOL)CK_TRUE, slots.get(), &count);
    for (CK_ULONG i = 0; ret == CKR_OK && i < count; ++i) {
        /* Out of memory, the sessions are closed all the same: a message
         * of one whose operation is still recorded finds none in the
         * module. */
        std::vector<CK_SESSION_HANDLE> closing;
        message_sessions_on(slots[i], &closing);
        ret = m->C_CloseAllSessions ? call_module(m->C_CloseAllSessions, slots[i]) : CKR_GENERAL_ERROR;
        if (ret == CKR_OK)
            forget_message_sessions(closing);
    }
    return ret;
}

namespace {

/* Interrupts the other connections of the caller's application that wait
 * for a slot event.  Entries change only under the registry lock, and the
 * call id of a request is atomic, so the walk never reads a released
 * request or shuts down a closed descriptor. */
void interrupt_slot_waiters(CallState *cs)
{
    /* The lines are written after the lock is given back: a log that
     * cannot keep up must not hold every connection's start and end.  (An
     * application with more waiting connections than fit here has the rest
     * logged at once.) */
    int interrupted[64];
    size_t n_interrupted = 0;
    pthread_mutex_lock(&pkcs11_dispatchers_mutex);
    for (DispatchState *ds = pkcs11_dispatchers; ds; ds = ds->next) {
        if (ds->cs.appid != cs->appid || ds->cs.sock == cs->sock || !ds->cs.req)
            continue;
        if (ds->cs.req->call_id.load(std::memory_order_relaxed) != TRV_RPC_CALL_C_WaitForSlotEvent)
            continue;
        if (n_interrupted < std::size(interrupted))
            interrupted[n_interrupted++] = ds->socket;
        else
            trv_rpc_log("Sending interuption signal to %d", ds->socket);
        if (ds->socket != -1)
            shutdown(ds->socket, SHUT_RDWR);
    }
    pthread_mutex_unlock(&pkcs11_dispatchers_mutex);
    for (size_t i = 0; i < n_interrupted; ++i)
        trv_rpc_log("Sending interuption signal to %d", interrupted[i]);
}

/* Whether another connection is open that is not in a slot-event wait
 * (which the module's C_Finalize ends).  Called under the registry lock. */
bool another_connection_busy(const CallState *self)
{
    for (const DispatchState *ds = pkcs11_dispatchers; ds; ds = ds->next)
        if (&ds->cs != self && ds->socket != -1 && !ds->cs.in_slot_wait.load())
            return true;
    return false;
}

/* The application's other connections, which its client closes before it
 * sends this C_Finalize, are let end first, for at most `ms`: the module is
 * finalised with no call of theirs still in it.  Their ends are seen under
 * the registry lock, after their last module call. */
void let_other_connections_end(const CallState *self, int ms)
{
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += (long)(ms % 1000) * 1000000;
    if (until.tv_nsec >= 1000000000) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000;
    }
    pthread_mutex_lock(&pkcs11_dispatchers_mutex);
    while (another_connection_busy(self))
        if (pthread_cond_timedwait(&pkcs11_dispatcher_closed, &pkcs11_dispatchers_mutex, &until) == ETIMEDOUT)
            break;
    pthread_mutex_unlock(&pkcs11_dispatchers_mutex);
}

/* The module's own C_Finalize, for an application that may initialise it
 * again on this connection: its sessions and login end as with the module
 * loaded in the application, and no request but a handshake reaches the
 * module until then (a slot-event wait ends with the module's C_Finalize,
 * as it would in the application).  A module that cannot lock gets it
 * between two calls of the threads still in one, as any call. */
CK_RV finalize_for_reinit(CallState *cs)
{
    const TrvServingPolicy &policy = trv_rpc_serving_policy();
    pkcs11_module_finalized.store(true, std::memory_order_release);
    interrupt_slot_waiters(cs);
    let_other_connections_end(cs, kReinitWaitMs);
    CK_RV ret = call_module(policy.finalize_module, policy.module_owner);
    std::vector<CK_SESSION_HANDLE> sessions;
    if (trv_message_ops_sessions(&sessions))
        forget_message_sessions(sessions);
    if (ret != CKR_OK)
        return ret;
    cs->awaiting_reinit = true;
    cs->reinit_deadline = trv_rpc_monotonic_ns() + (int64_t)kReinitWaitMs * 1000000;
    trv_rpc_log("Module finalised for application %d-%d: its connection waits up to %d ms for it to be "
                "initialised again",
                (int32_t)(cs->appid >> 32), (int32_t)(uint32_t)cs->appid, kReinitWaitMs);
    return CKR_OK;
}

CK_RV farewell(CallState *cs)
{
    check_kinds<TRV_RPC_CALL_C_Finalize>();
    log_enter(TRV_RPC_CALL_C_Finalize);
    TRV_ASSERT(cs);
    TRV_ASSERT(pkcs11_module);
    if (cs->features & TRV_RPC_FEATURE_REINIT)
        return log_return(finalize_for_reinit(cs));
    CK_RV ret = trv_rpc_close_all_sessions();
    interrupt_slot_waiters(cs);
    return log_return(ret);
}

/* A module serialised by the daemon cannot be left blocked in
 * C_WaitForSlotEvent while holding the lock: it is asked without blocking,
 * and asked again after a short pause outside the lock, until an event
 * comes or the connection goes. */
CK_RV wait_for_slot_event_serialized(CK_C_WaitForSlotEvent fn, CK_FLAGS flags, CK_SLOT_ID_PTR slot, int sock)
{
    for (;;) {
        CK_RV ret = call_module(fn, flags | CKF_DONT_BLOCK, slot, (CK_VOID_PTR) nullptr);
        if (ret != CKR_NO_EVENT || (flags & CKF_DONT_BLOCK))
            return ret;
        struct pollfd p = {sock, POLLRDHUP, 0};
        poll(&p, 1, 50);
        if (trv_rpc_peer_gone(sock))
            return CKR_FUNCTION_CANCELED;
    }
}

CK_RV wait_for_slot_event(CallState *cs)
{
    if (!trv_module_serialized) {
        /* The daemon's stop finalises the module while this call blocks,
         * and joins this thread only after. */
        cs->in_slot_wait.store(true);
        CK_RV ret = FWD(C_WaitForSlotEvent, Ulong, OutUlong, Null);
        cs->in_slot_wait.store(false);
        return ret;
    }

    log_enter(TRV_RPC_CALL_C_WaitForSlotEvent);
    TRV_ASSERT(cs);
    TRV_ASSERT(pkcs11_module);
    auto fn = pkcs11_module->C_WaitForSlotEvent;
    if (!fn)
        return log_return(CKR_GENERAL_ERROR);
    check_kinds<TRV_RPC_CALL_C_WaitForSlotEvent, Ulong, OutUlong>();
    Ulong flags;
    OutUlong slot;
    CK_RV ret = flags.read(cs);
    if (ret != CKR_OK)
        return log_return(ret);
    TRV_ASSERT(trv_rpc_message_is_verified(cs->req));
    ret = wait_for_slot_event_serialized(fn, flags.value, &slot.value, cs->sock);
    return log_return(slot.write(cs, ret));
}

} // namespace

bool trv_module_serialized = false;
std::mutex trv_module_lock;

/* clang-format off */
CK_RV rpc_C_Initialize(CallState *cs)          { return handshake(cs); }
CK_RV rpc_C_Finalize(CallState *cs)            { return farewell(cs); }
CK_RV rpc_C_GetInfo(CallState *cs)             { return FWD(C_GetInfo, Info); }
CK_RV rpc_C_GetSlotList(CallState *cs)         { return FWD(C_GetSlotList, Byte, OutUlongs); }
CK_RV rpc_C_GetSlotInfo(CallState *cs)         { return FWD(C_GetSlotInfo, Ulong, SlotInfo); }
CK_RV rpc_C_GetTokenInfo(CallState *cs)        { return FWD(C_GetTokenInfo, Ulong, TokenInfo); }
CK_RV rpc_C_GetMechanismList(CallState *cs)    { return FWD(C_GetMechanismList, Ulong, OutUlongs); }
CK_RV rpc_C_GetMechanismInfo(CallState *cs)    { return FWD(C_GetMechanismInfo, Ulong, Ulong, MechanismInfo); }
CK_RV rpc_C_InitToken(CallState *cs)           { return FWD(C_InitToken, Ulong, Bytes, String); }
CK_RV rpc_C_WaitForSlotEvent(CallState *cs)    { return wait_for_slot_event(cs); }
CK_RV rpc_C_OpenSession(CallState *cs)         { return FWD(C_OpenSession, Ulong, Ulong, Null, Null, OutUlong); }
CK_RV rpc_C_CloseSession(CallState *cs)        { return close_session(cs); }
CK_RV rpc_C_CloseAllSessions(CallState *cs)    { return close_all_sessions(cs); }
CK_RV rpc_C_GetFunctionStatus(CallState *cs)   { return FWD(C_GetFunctionStatus, Ulong); }
CK_RV rpc_C_CancelFunction(CallState *cs)      { return FWD(C_CancelFunction, Ulong); }
CK_RV rpc_C_GetSessionInfo(CallState *cs)      { return FWD(C_GetSessionInfo, Ulong, SessionInfo); }
CK_RV rpc_C_InitPIN(CallState *cs)             { return FWD(C_InitPIN, Ulong, Bytes); }
CK_RV rpc_C_SetPIN(CallState *cs)              { return FWD(C_SetPIN, Ulong, Bytes, Bytes); }
CK_RV rpc_C_GetOperationState(CallState *cs)   { return FWD(C_GetOperationState, Ulong, OutBytes); }
CK_RV rpc_C_SetOperationState(CallState *cs)   { return FWD(C_SetOperationState, Ulong, Bytes, Ulong, Ulong); }
CK_RV rpc_C_Login(CallState *cs)               { return FWD(C_Login, Ulong, Ulong, Bytes); }
CK_RV rpc_C_Logout(CallState *cs)              { return FWD(C_Logout, Ulong); }
CK_RV rpc_C_CreateObject(CallState *cs)        { return FWD(C_CreateObject, Ulong, Template, OutUlong); }
CK_RV rpc_C_CopyObject(CallState *cs)          { return FWD(C_CopyObject, Ulong, Ulong, Template, OutUlong); }
CK_RV rpc_C_DestroyObject(CallState *cs)       { return FWD(C_DestroyObject, Ulong, Ulong); }
CK_RV rpc_C_GetObjectSize(CallState *cs)       { return FWD(C_GetObjectSize, Ulong, Ulong, OutUlong); }
CK_RV rpc_C_GetAttributeValue(CallState *cs)   { return FWD(C_GetAttributeValue, Ulong, Ulong, OutAttributes); }
CK_RV rpc_C_SetAttributeValue(CallState *cs)   { return FWD(C_SetAttributeValue, Ulong, Ulong, Template); }
CK_RV rpc_C_FindObjectsInit(CallState *cs)     { return FWD(C_FindObjectsInit, Ulong, Template); }
CK_RV rpc_C_FindObjects(CallState *cs)         { return FWD(C_FindObjects, Ulong, OutHandles); }
CK_RV rpc_C_FindObjectsFinal(CallState *cs)    { return FWD(C_FindObjectsFinal, Ulong); }
CK_RV rpc_C_EncryptInit(CallState *cs)         { return FWD(C_EncryptInit, Ulong, Mechanism, Ulong); }
CK_RV rpc_C_Encrypt(CallState *cs)             { return FWD(C_Encrypt, Ulong, Bytes, OutBytes); }
CK_RV rpc_C_EncryptUpdate(CallState *cs)       { return FWD(C_EncryptUpdate, Ulong, Bytes, OutBytes); }
CK_RV rpc_C_EncryptFinal(CallState *cs)        { return FWD(C_EncryptFinal, Ulong, OutBytes); }
CK_RV rpc_C_DecryptInit(CallState *cs)         { return FWD(C_DecryptInit, Ulong, Mechanism, Ulong); }
CK_RV rpc_C_Decrypt(CallState *cs)             { return FWD(C_Decrypt, Ulong, Bytes, OutBytes); }
CK_RV rpc_C_DecryptUpdate(CallState *cs)       { return FWD(C_DecryptUpdate, Ulong, Bytes, OutBytes); }
CK_RV rpc_C_DecryptFinal(CallState *cs)        { return FWD(C_DecryptFinal, Ulong, OutBytes); }
CK_RV rpc_C_DigestInit(CallState *cs)          { return FWD(C_DigestInit, Ulong, Mechanism); }
CK_RV rpc_C_Digest(CallState *cs)              { return FWD(C_Digest, Ulong, Bytes, OutBytes); }
CK_RV rpc_C_DigestUpdate(CallState *cs)        { return FWD(C_DigestUpdate, Ulong, Bytes); }
CK_RV rpc_C_DigestKey(CallState *cs)           { return FWD(C_DigestKey, Ulong, Ulong); }
CK_RV rpc_C_DigestFinal(CallState *cs)         { return FWD(C_DigestFinal, Ulong, OutBytes); }
CK_RV rpc_C_SignInit(CallState *cs)            { return FWD(C_SignInit, Ulong, Mechanism, Ulong); }
CK_RV rpc_C_Sign(CallState *cs)                { return FWD(C_Sign, Ulong, Bytes, OutBytes); }
CK_RV rpc_C_SignUpdate(CallState *cs)          { return FWD(C_SignUpdate, Ulong, Bytes); }
CK_RV rpc_C_SignFinal(CallState *cs)           { return FWD(C_SignFinal, Ulong, OutBytes); }
CK_RV rpc_C_SignRecoverInit(CallState *cs)     { return FWD(C_SignRecoverInit, Ulong, Mechanism, Ulong); }
CK_RV rpc_C_SignRecover(CallState *cs)         { return FWD(C_SignRecover, Ulong, Bytes, OutBytes); }
CK_RV rpc_C_VerifyInit(CallState *cs)          { return FWD(C_VerifyInit, Ulong, Mechanism, Ulong); }
CK_RV rpc_C_Verify(CallState *cs)              { return FWD(C_Verify, Ulong, Bytes, Bytes); }
CK_RV rpc_C_VerifyUpdate(CallState *cs)        { return FWD(C_VerifyUpdate, Ulong, Bytes); }
CK_RV rpc_C_VerifyFinal(CallState *cs)         { return FWD(C_VerifyFinal, Ulong, Bytes); }
CK_RV rpc_C_VerifyRecoverInit(CallState *cs)   { return FWD(C_VerifyRecoverInit, Ulong, Mechanism, Ulong); }
CK_RV rpc_C_VerifyRecover(CallState *cs)       { return FWD(C_VerifyRecover, Ulong, Bytes, OutBytes); }
CK_RV rpc_C_DigestEncryptUpdate(CallState *cs) { return FWD(C_DigestEncryptUpdate, Ulong, Bytes, OutBytes); }
CK_RV rpc_C_DecryptDigestUpdate(CallState *cs) { return FWD(C_DecryptDigestUpdate, Ulong, Bytes, OutBytes); }
CK_RV rpc_C_SignEncryptUpdate(CallState *cs)   { return FWD(C_SignEncryptUpdate, Ulong, Bytes, OutBytes); }
CK_RV rpc_C_DecryptVerifyUpdate(CallState *cs) { return FWD(C_DecryptVerifyUpdate, Ulong, Bytes, OutBytes); }
CK_RV rpc_C_GenerateKey(CallState *cs)         { return FWD(C_GenerateKey, Ulong, Mechanism, Template, OutUlong); }
CK_RV rpc_C_GenerateKeyPair(CallState *cs)     { return FWD(C_GenerateKeyPair, Ulong, Mechanism, Template, Template, OutUlong, OutUlong); }
CK_RV rpc_C_WrapKey(CallState *cs)             { return FWD(C_WrapKey, Ulong, Mechanism, Ulong, Ulong, OutBytes); }
CK_RV rpc_C_UnwrapKey(CallState *cs)           { return FWD(C_UnwrapKey, Ulong, Mechanism, Ulong, Bytes, Template, OutUlong); }
CK_RV rpc_C_DeriveKey(CallState *cs)           { return FWD(C_DeriveKey, Ulong, Mechanism, Ulong, Template, OutUlong); }
CK_RV rpc_C_SeedRandom(CallState *cs)          { return FWD(C_SeedRandom, Ulong, Bytes); }
CK_RV rpc_C_GenerateRandom(CallState *cs)      { return FWD(C_GenerateRandom, Ulong, OutBytesByValue); }

using EncryptMessage = SessionMessage<TRV_MESSAGE_ENCRYPT>;
using DecryptMessage = SessionMessage<TRV_MESSAGE_DECRYPT>;
using SignMessage = SessionMessage<TRV_MESSAGE_SIGN>;
using VerifyMessage = SessionMessage<TRV_MESSAGE_VERIFY>;
CK_RV rpc_C_LoginUser(CallState *cs)           { return FWD3(C_LoginUser, Ulong, Ulong, Bytes, Bytes); }
CK_RV rpc_C_SessionCancel(CallState *cs)       { return FWD3(C_SessionCancel, Ulong, Ulong); }
CK_RV rpc_C_MessageEncryptInit(CallState *cs)  { return FWD3(C_MessageEncryptInit, MessageInit<TRV_MESSAGE_ENCRYPT>); }
CK_RV rpc_C_EncryptMessage(CallState *cs)      { return FWD3(C_EncryptMessage, EncryptMessage, Bytes, Bytes, OutBytes); }
CK_RV rpc_C_EncryptMessageBegin(CallState *cs) { return FWD3(C_EncryptMessageBegin, EncryptMessage, Bytes); }
CK_RV rpc_C_EncryptMessageNext(CallState *cs)  { return FWD3(C_EncryptMessageNext, EncryptMessage, Bytes, OutBytes, Ulong); }
CK_RV rpc_C_MessageEncryptFinal(CallState *cs) { return FWD3(C_MessageEncryptFinal, Ulong); }
CK_RV rpc_C_MessageDecryptInit(CallState *cs)  { return FWD3(C_MessageDecryptInit, MessageInit<TRV_MESSAGE_DECRYPT>); }
CK_RV rpc_C_DecryptMessage(CallState *cs)      { return FWD3(C_DecryptMessage, DecryptMessage, Bytes, Bytes, OutBytes); }
CK_RV rpc_C_DecryptMessageBegin(CallState *cs) { return FWD3(C_DecryptMessageBegin, DecryptMessage, Bytes); }
CK_RV rpc_C_DecryptMessageNext(CallState *cs)  { return FWD3(C_DecryptMessageNext, DecryptMessage, Bytes, OutBytes, Ulong); }
CK_RV rpc_C_MessageDecryptFinal(CallState *cs) { return FWD3(C_MessageDecryptFinal, Ulong); }
CK_RV rpc_C_MessageSignInit(CallState *cs)     { return FWD3(C_MessageSignInit, MessageInit<TRV_MESSAGE_SIGN>); }
CK_RV rpc_C_SignMessage(CallState *cs)         { return FWD3(C_SignMessage, SignMessage, Bytes, OutBytes); }
CK_RV rpc_C_SignMessageBegin(CallState *cs)    { return FWD3(C_SignMessageBegin, SignMessage); }
CK_RV rpc_C_SignMessageNext(CallState *cs)     { return FWD3(C_SignMessageNext, SignMessage, Bytes, OptionalOutBytes); }
CK_RV rpc_C_MessageSignFinal(CallState *cs)    { return FWD3(C_MessageSignFinal, Ulong); }
CK_RV rpc_C_MessageVerifyInit(CallState *cs)   { return FWD3(C_MessageVerifyInit, MessageInit<TRV_MESSAGE_VERIFY>); }
CK_RV rpc_C_VerifyMessage(CallState *cs)       { return FWD3(C_VerifyMessage, VerifyMessage, Bytes, Bytes); }
CK_RV rpc_C_VerifyMessageBegin(CallState *cs)  { return FWD3(C_VerifyMessageBegin, VerifyMessage); }
CK_RV rpc_C_VerifyMessageNext(CallState *cs)   { return FWD3(C_VerifyMessageNext, VerifyMessage, Bytes, Bytes); }
CK_RV rpc_C_MessageVerifyFinal(CallState *cs)  { return FWD3(C_MessageVerifyFinal, Ulong); }
/* clang-format on */

const TrvRpcHandler trv_rpc_handlers[TRV_RPC_CALL_MAX] = {
    nullptr,
#define TRV_RPC_HANDLER_ENTRY(name) rpc_##name,
    TRV_RPC_FUNCTIONS(TRV_RPC_HANDLER_ENTRY)
#undef TRV_RPC_HANDLER_ENTRY
};
