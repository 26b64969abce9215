/*
 * Builds the requests of each benchmark operation and works out the length of each answer, without
 * contacting a daemon. wire_calls selects a builder per operation; requests are read back by
 * message_of, and answers are written with the codec by response_size, which keeps only their
 * length. The payloads are filler, because the floor needs the right sizes and not real results. A
 * mismatch with a call's signature throws logic_error rather than giving a wrong size.
 */
#include "bench-frames.h"

#include "mechparam.h"
#include "trv-rpc.h"
#include "trv-wire.h"

#include <functional>

#include <memory>
#include <stdexcept>

namespace trv_bench {

namespace {

using trv_wire::Request;

/* Handle values are opaque on the wire; any will do for sizes. */
constexpr CK_ULONG kSession = 1;
constexpr CK_ULONG kKey = 2;

struct MessageDeleter {
    void operator()(TrvRpcMessage *m) const { trv_rpc_message_free(m); }
};
using MessagePtr = std::unique_ptr<TrvRpcMessage, MessageDeleter>;

/* The size of a response of `id` whose fields `fill` writes with the
 * codec, as the daemon writes them. */
uint32_t response_size(int id, const std::function<void(TrvRpcMessage *)> &fill = nullptr)
{
    MessagePtr msg(trv_rpc_message_new(nib_buffer_std_realloc));
    if (!msg || !trv_rpc_message_prep(msg.get(), id, TRV_RPC_RESPONSE))
        throw std::bad_alloc();
    if (fill)
        fill(msg.get());
    // The fill functions ignore the results of their writes, so a failed or missing field is
    // caught here, once for the whole message.
    if (nib_buffer_failed(&msg->buffer) || !trv_rpc_message_is_verified(msg.get()))
        throw std::logic_error("a benchmark answer does not match its call's signature");
    return msg->buffer.length;
}

/* The message of a request built with the wire client, checked against
 * the call's request signature the way the daemon reads it. */
std::vector<uint8_t> message_of(const Request &request)
{
    std::optional<trv_wire::RequestFields> fields = trv_wire::read_request(request.message());
    if (!fields || !fields->complete)
        throw std::logic_error("a benchmark frame does not match its call's signature");
    return request.message();
}

std::vector<uint8_t> filler(size_t n)
{
    return std::vector<uint8_t>(n, 0x5a);
}

/* An answer of `n` bytes ("ay"). */
std::function<void(TrvRpcMessage *)> bytes_answer(CK_ULONG n)
{
    // Captures n by value, as the function is used after bytes_answer has returned. The temporary
    // filler lives until the write call is complete.
    return [n](TrvRpcMessage *m) { trv_rpc_message_write_byte_array(m, filler(n).data(), n); };
}

// For calls whose answer carries no fields. One that does have fields would fail the check in
// response_size.
WireCall empty_answer(const Request &request)
{
    return {(int)request.call_id(), message_of(request), response_size((int)request.call_id())};
}

// The answer is 32 bytes, the size of a SHA-256 digest, whatever the input length. That is why the
// 1 MB case can send the same output size as the 4 KB one.
std::vector<WireCall> digest_calls(CK_ULONG len)
{
    return {
        empty_answer(Request(TRV_RPC_CALL_C_DigestInit).u(kSession).M(CKM_SHA256)),
        {TRV_RPC_CALL_C_Digest,
         message_of(Request(TRV_RPC_CALL_C_Digest).u(kSession).ay(filler(len)).fy(kSmallData + 1024)),
         response_size(TRV_RPC_CALL_C_Digest, bytes_answer(32))},
    };
}

std::vector<WireCall> sign_calls(CK_MECHANISM_TYPE mech, CK_ULONG sig_len)
{
    return {
        empty_answer(Request(TRV_RPC_CALL_C_SignInit).u(kSession).M((uint32_t)mech).u(kKey)),
        {TRV_RPC_CALL_C_Sign, message_of(Request(TRV_RPC_CALL_C_Sign).u(kSession).ay(filler(32)).fy(kSmallData + 1024)),
         response_size(TRV_RPC_CALL_C_Sign, bytes_answer(sig_len))},
    };
}

std::vector<WireCall> encrypt_calls()
{
    CK_BYTE iv[kGcmIvBytes] = {};
    CK_GCM_PARAMS params = gcm_params(iv);
    NibBuffer flat;
    nib_buffer_init_full(&flat, 64, nib_buffer_std_realloc);
    CK_RV rv = trv_mech_param_flatten(CKM_AES_GCM, &params, sizeof(params), &flat);
    // The flattened bytes are copied before the buffer is released, and rv is tested only
    // afterwards, so the buffer is freed on failure too.
    trv_wire::Bytes param(flat.data, flat.data + flat.length);
    nib_buffer_uninit(&flat);
    if (rv != CKR_OK)
        throw std::logic_error("GCM parameters do not flatten");
    // GCM ciphertext is as long as the plaintext, plus the tag. The tag size is given in bits: 128
    // bits would add 16 bytes.
    const CK_ULONG out_len = kSmallData + kGcmTagBits / 8;
    return {
        empty_answer(Request(TRV_RPC_CALL_C_EncryptInit).u(kSession).M(CKM_AES_GCM, param).u(kKey)),
        {TRV_RPC_CALL_C_Encrypt,
         message_of(Request(TRV_RPC_CALL_C_Encrypt).u(kSession).ay(filler(kSmallData)).fy(kSmallData + 1024)),
         response_size(TRV_RPC_CALL_C_Encrypt, bytes_answer(out_len))},
    };
}

std::vector<WireCall> find_calls()
{
    FindTemplate tmpl;
    std::vector<trv_wire::Attribute> attrs;
    for (const CK_ATTRIBUTE &a : tmpl.attrs) {
        const uint8_t *value = static_cast<const uint8_t *>(a.pValue);
        attrs.push_back(trv_wire::Attribute::value((uint32_t)a.type, trv_wire::Bytes(value, value + a.ulValueLen)));
    }
    // The answer is sized for a full set of matches, which holds because ensure_fixture fills the
    // token to this count and rejects a surplus.
    std::vector<CK_ULONG> handles(kDataObjects, 7);
    // The lambda can capture handles by reference because response_size calls it before returning.
    return {
        empty_answer(Request(TRV_RPC_CALL_C_FindObjectsInit).u(kSession).aA(attrs)),
        {TRV_RPC_CALL_C_FindObjects, message_of(Request(TRV_RPC_CALL_C_FindObjects).u(kSession).fu(kDataObjects)),
         response_size(TRV_RPC_CALL_C_FindObjects,
                       [&](TrvRpcMessage *m) { trv_rpc_message_write_ulong_array(m, handles.data(), kDataObjects); })},
        empty_answer(Request(TRV_RPC_CALL_C_FindObjectsFinal).u(kSession)),
    };
}

} // namespace

std::vector<uint8_t> handshake_request()
{
    // The qualifier is needed: without it the name would mean this function itself.
    return message_of(trv_wire::handshake_request());
}

// Throws if the call's signature does take arguments, as message_of then finds the request
// incomplete.
std::vector<uint8_t> plain_request(int call_id)
{
    return message_of(Request((uint32_t)call_id));
}

std::vector<WireCall> wire_calls(OpId op)
{
    switch (op) {
    case OpId::SessionInfo:
        return {{TRV_RPC_CALL_C_GetSessionInfo, message_of(Request(TRV_RPC_CALL_C_GetSessionInfo).u(kSession)),
                 response_size(TRV_RPC_CALL_C_GetSessionInfo, [](TrvRpcMessage *m) {
                     // All four fields are written as the same type, so the signature check
                     // notices a missing one but not two that are swapped.
                     CK_SESSION_INFO info = {1, 3, 6, 0};
                     trv_rpc_message_write_ulong(m, info.slotID);
                     trv_rpc_message_write_ulong(m, info.state);
                     trv_rpc_message_write_ulong(m, info.flags);
                     trv_rpc_message_write_ulong(m, info.ulDeviceError);
                 })}};
    case OpId::Random32:
        return {{TRV_RPC_CALL_C_GenerateRandom,
                 message_of(Request(TRV_RPC_CALL_C_GenerateRandom).u(kSession).fy(kRandomBytes)),
                 response_size(TRV_RPC_CALL_C_GenerateRandom, bytes_answer(kRandomBytes))}};
    case OpId::Digest4k:
        return digest_calls(kSmallData);
    case OpId::Digest1m:
        return digest_calls(kLargeData);
    case OpId::SignEcdsa:
        // An ECDSA signature in PKCS#11 is the two raw integers side by side, 32 + 32 bytes on
        // P-256.
        return sign_calls(CKM_ECDSA, 64);
    case OpId::SignRsa:
        // An RSA signature is as long as the modulus: 2048 / 8 = 256 bytes. This must follow the
        // key size in create_rsa_pair.
        return sign_calls(CKM_SHA256_RSA_PKCS, 256);
    case OpId::EncryptGcm4k:
        return encrypt_calls();
    case OpId::Find1000:
        return find_calls();
    }
    // Reached only for a value that no case handles. With an empty list FloorClient::run_once
    // would return true without any exchange, so a new operation needs its case here.
    return {};
}

} // namespace trv_bench
