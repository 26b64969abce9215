/*
 * One forwarded call, and the shapes every entry point is built from.
 *
 * A call borrows a connection, writes the request's fields, exchanges one
 * frame each way, and reads the response's fields into the application's
 * arguments.  The fields are small values (U, Bytes, Mech, ... for requests;
 * OutU, OutBytes, ... for responses), so an entry point states its call id
 * and its fields in signature order and `forward` does the rest.
 */
#ifndef TRV_CLIENT_CALL_H
#define TRV_CLIENT_CALL_H

#include "client-marshal.h"
#include "records.h"
#include "client-state.h"

#include <new>
#include <tuple>

namespace trv_client {

class Call {
public:
    explicit Call(int call_id) : id_(call_id) {}
    ~Call();
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;

    /* Borrows a connection and writes the request's header. */
    CK_RV start();
    /* Marks the call as a wait that C_Finalize may interrupt: the
     * connection is shut down then, and the call ends with
     * CKR_CRYPTOKI_NOT_INITIALIZED.  False when C_Finalize already ran. */
    bool wait_interruptibly();
    TrvRpcMessage *req() { return conn_->req; }
    /* What the connection's daemon agreed to (TRV_RPC_FEATURE_*). */
    uint32_t features() const { return conn_->features; }
    /* Writes an "ay" field.  A large array is not copied into the message:
     * it is sent from `data` itself, which stays valid until the exchange
     * (the application's buffer, for the length of the call). */
    CK_RV put_bytes(const CK_BYTE *data, CK_ULONG len);
    /* Sends the request and receives and checks the response's header.  An
     * error response gives its code. */
    CK_RV exchange();
    TrvRpcMessage *resp() { return conn_->resp; }
    /* Offers the application's output buffer for a large answer's bytes
     * (see InPlaceOutput); small outputs go through the message. */
    void receive_in_place(CK_BYTE_PTR dest, uint32_t room);
    /* The answer's bytes are already in the buffer offered, this many. */
    bool delivered() const { return conn_->in_place.delivered; }
    uint32_t delivered_len() const { return conn_->in_place.delivered_len; }
    /* Ends the call with the result of reading the response: an answer
     * that could not be read leaves the connection out of step, so it is
     * dropped. */
    CK_RV finish(CK_RV rv);

private:
    void drop();
    bool end_wait();

    int id_;
    Connection *conn_ = nullptr;
    bool waiting_ = false;
};

/* ------------------------------------------------------ request fields */

struct U {
    static constexpr const char *request = "u";
    CK_ULONG value;
};
struct Y {
    static constexpr const char *request = "y";
    CK_BYTE value;
};
struct Bytes {
    static constexpr const char *request = "ay";
    const CK_BYTE *data;
    CK_ULONG len;
};
struct Text {
    static constexpr const char *request = "z";
    const CK_UTF8CHAR *text;
    CK_ULONG len;
};
struct Mech {
    static constexpr const char *request = "M";
    const CK_MECHANISM *mech;
};
struct Template {
    static constexpr const char *request = "aA";
    const CK_ATTRIBUTE *attrs;
    CK_ULONG count;
};
struct ByteCapacity {
    static constexpr const char *request = "fy";
    uint32_t capacity;
    /* A real buffer of 0 bytes, which a daemon that agreed to
     * TRV_RPC_FEATURE_EMPTY_BUFFERS is told as such; to any other the
     * call is not sent and answers kNeedsLengthQuery. */
    bool empty = false;
};
/* Never an application's answer: the caller falls back to a length query. */
const CK_RV kNeedsLengthQuery = CKR_VENDOR_DEFINED | 0x7256U;
/* The parameter of one message of a message-based operation. */
struct MessageParam {
    static constexpr const char *request = "ay";
    CK_MECHANISM_TYPE mechanism;
    const void *param;
    CK_ULONG len;
    /* Set when the parameter was flattened: the answer then carries what
     * the module wrote into its buffers. */
    bool *flattened;
};
struct UlongCapacity {
    static constexpr const char *request = "fu";
    uint32_t capacity;
};
struct AttributeBuffer {
    static constexpr const char *request = "fA";
    const CK_ATTRIBUTE *attrs;
    CK_ULONG count;
    /* For each attribute, how many entries of a template buffer to offer
     * (see put_attribute_buffer); null: all. */
    const CK_ULONG *entries = nullptr;
};

inline CK_RV put(Call &c, U f) { return put_ulong(c.req(), f.value); }
inline CK_RV put(Call &c, Y f) { return put_byte(c.req(), f.value); }
inline CK_RV put(Call &c, Bytes f) { return c.put_bytes(f.data, f.len); }
inline CK_RV put(Call &c, Text f) { return put_text(c.req(), f.text, f.len); }
inline CK_RV put(Call &c, Mech f) { return put_mechanism(c.req(), f.mech); }
inline CK_RV put(Call &c, Template f) { return put_template(c.req(), f.attrs, f.count); }
inline CK_RV put(Call &c, ByteCapacity f)
{
    if (!f.empty)
        return put_byte_capacity(c.req(), f.capacity);
    if (!(c.features() & TRV_RPC_FEATURE_EMPTY_BUFFERS))
        return kNeedsLengthQuery;
    return put_byte_capacity(c.req(), TRV_RPC_EMPTY_BUFFER);
}
inline CK_RV put(Call &c, MessageParam f)
{
    return put_message_param(c.req(), f.mechanism, f.param, f.len, f.flattened);
}
inline CK_RV put(Call &c, UlongCapacity f) { return put_ulong_capacity(c.req(), f.capacity); }
inline CK_RV put(Call &c, AttributeBuffer f) { return put_attribute_buffer(c.req(), f.attrs, f.count, f.entries); }

/* ----------------------------------------------------- response fields */

/* From this size on, an output buffer receives its bytes straight from the
 * socket (all but the first few KiB of the answer). */
const uint32_t kInPlaceFrom = 16 * 1024;

struct OutU {
    static constexpr const char *response = "u";
    CK_ULONG *value;
};
template <typename Info> struct OutInfo {
    static constexpr const char *response = trv_rpc_record_signature<Info>.codes;
    Info *info;
};
struct OutBytes {
    static constexpr const char *response = "ay";
    CK_BYTE_PTR buffer;
    CK_ULONG_PTR len;
    uint32_t capacity;
};
struct OutUlongs {
    static constexpr const char *response = "au";
    CK_ULONG_PTR list;
    CK_ULONG room;
    CK_ULONG_PTR count;
    uint32_t capacity;
};
struct OutAttributes {
    static constexpr const char *response = "aAu";
    CK_ATTRIBUTE_PTR attrs;
    CK_ULONG count;
};
struct OutMessageParam {
    static constexpr const char *response = "ay";
    CK_MECHANISM_TYPE mechanism;
    void *param;
    CK_ULONG len;
    const bool *flattened;
};

inline CK_RV take(Call &c, OutU f) { return take_ulong(c.resp(), f.value); }
template <typename Info> CK_RV take(Call &c, OutInfo<Info> f) { return take_record(c.resp(), f.info); }
inline CK_RV take(Call &c, OutBytes f)
{
    if (c.delivered())
        return take_delivered_bytes(c.resp(), f.len, c.delivered_len());
    return take_bytes(c.resp(), f.buffer, f.len, f.capacity);
}
inline CK_RV take(Call &c, OutUlongs f)
{
    return take_ulongs(c.resp(), f.list, f.room, f.count, f.capacity);
}
inline CK_RV take(Call &c, OutAttributes f) { return take_attributes(c.resp(), f.attrs, f.count); }
inline CK_RV take(Call &c, OutMessageParam f)
{
    return take_message_param(c.resp(), f.mechanism, *f.flattened, f.param, f.len);
}

/* Before the exchange: an output buffer large enough is offered for the
 * answer's bytes; every other field waits for the message. */
inline void offer(Call &c, OutBytes f)
{
    if (f.buffer && f.capacity >= kInPlaceFrom)
        c.receive_in_place(f.buffer, f.capacity);
}
template <typename Field> void offer(Call &, const Field &) {}

template <typename... Fields> CK_RV put_all(Call &call, const std::tuple<Fields...> &fields)
{
    CK_RV rv = CKR_OK;
    std::apply([&](const auto &...f) { ((rv = rv == CKR_OK ? put(call, f) : rv), ...); }, fields);
    return rv;
}

template <typename... Fields> void offer_all(Call &call, const std::tuple<Fields...> &fields)
{
    std::apply([&](const auto &...f) { (offer(call, f), ...); }, fields);
}

template <typename... Fields> CK_RV take_all(Call &call, const std::tuple<Fields...> &fields)
{
    CK_RV rv = CKR_OK;
    std::apply([&](const auto &...f) { ((rv = rv == CKR_OK ? take(call, f) : rv), ...); }, fields);
    return rv;
}

/* An entry point's fields against its row of the call table: a field that
 * disagrees does not compile. */
template <int Id, typename... Ins, typename... Outs>
constexpr void check_fields(const std::tuple<Ins...> &, const std::tuple<Outs...> &)
{
    static_assert(trv_rpc_requests_spell<Ins...>(Id), "the entry point's request fields spell the call's request "
                                                      "signature, in order");
    static_assert(trv_rpc_responses_spell<Outs...>(Id), "the entry point's response fields spell the call's "
                                                        "response signature, in order");
}

/* One round trip: the request's fields, then the response's.  An
 * interruptible one is a wait that C_Finalize may end (see
 * Call::wait_interruptibly). */
template <int Id, typename... Ins, typename... Outs>
CK_RV round_trip(const std::tuple<Ins...> &ins, const std::tuple<Outs...> &outs, bool interruptible,
                 uint32_t *features = nullptr)
{
    check_fields<Id>(ins, outs);
    Call call(Id);
    CK_RV rv = call.start();
    if (rv != CKR_OK)
        return rv;
    if (features)
        *features = call.features();
    if (interruptible && !call.wait_interruptibly())
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    rv = put_all(call, ins);
    if (rv != CKR_OK)
        return rv;
    offer_all(call, outs);
    rv = call.exchange();
    if (rv != CKR_OK)
        return rv;
    return call.finish(take_all(call, outs));
}

template <int Id, typename... Ins, typename... Outs>
CK_RV forward(const std::tuple<Ins...> &ins, const std::tuple<Outs...> &outs)
{
    return round_trip<Id>(ins, outs, false);
}

template <int Id, typename... Ins> CK_RV forward(const std::tuple<Ins...> &ins)
{
    return forward<Id>(ins, std::tuple<>());
}

/* As forward, with the features of the connection's daemon. */
template <int Id, typename... Ins, typename... Outs>
CK_RV forward_seeing(const std::tuple<Ins...> &ins, const std::tuple<Outs...> &outs, uint32_t *features)
{
    return round_trip<Id>(ins, outs, false, features);
}

template <int Id, typename... Ins, typename... Outs>
CK_RV forward_interruptible(const std::tuple<Ins...> &ins, const std::tuple<Outs...> &outs)
{
    return round_trip<Id>(ins, outs, true);
}

/*
 * A call whose last request field is an output buffer ("fy") and whose
 * response is that output ("ay").  A real buffer of size 0 is said as such
 * to a daemon that agreed to it, so that the module gets one call, as from
 * the application.  An earlier daemon reads 0 as "no buffer": the call
 * first asks for the length and, when the output is empty, completes with
 * a one-byte buffer, so that an operation that ends with no output still
 * ends.
 */
template <int Id, typename... Ins>
CK_RV forward_with_output(const std::tuple<Ins...> &ins, CK_BYTE_PTR out, CK_ULONG_PTR out_len)
{
    if (!out_len)
        return state_is_initialized() ? CKR_ARGUMENTS_BAD : CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!out || *out_len != 0) {
        uint32_t capacity = byte_capacity(out, *out_len);
        return forward<Id>(std::tuple_cat(ins, std::make_tuple(ByteCapacity{capacity})),
                       std::make_tuple(OutBytes{out, out_len, capacity}));
    }
    CK_RV rv = forward<Id>(std::tuple_cat(ins, std::make_tuple(ByteCapacity{0, true})),
                           std::make_tuple(OutBytes{out, out_len, 0}));
    if (rv != kNeedsLengthQuery)
        return rv;
    CK_ULONG needed = 0;
    rv = forward<Id>(std::tuple_cat(ins, std::make_tuple(ByteCapacity{0})),
                     std::make_tuple(OutBytes{nullptr, &needed, 0}));
    if (rv != CKR_OK)
        return rv;
    if (needed > 0) {
        *out_len = needed;
        return CKR_BUFFER_TOO_SMALL;
    }
    CK_BYTE spare;
    CK_ULONG spare_len = 1;
    rv = forward<Id>(std::tuple_cat(ins, std::make_tuple(ByteCapacity{1})),
                 std::make_tuple(OutBytes{&spare, &spare_len, 1}));
    if (rv == CKR_OK && spare_len != 0)
        return CKR_DEVICE_ERROR; /* output that the application has no room for */
    if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL)
        *out_len = spare_len;
    return rv;
}

/* Runs an entry point's body; nothing thrown inside crosses the C entry. */
template <typename Body> CK_RV guarded(Body &&body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return CKR_HOST_MEMORY;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

} // namespace trv_client

#endif
