#include "bench-frames.h"

#include "trv-rpc-mechparam.h"
#include "trv-rpc.h"

#include <memory>
#include <stdexcept>

namespace trv_bench {

namespace {

/* Handle values are opaque on the wire; any will do for sizes. */
constexpr CK_ULONG kSession = 1;
constexpr CK_ULONG kKey = 2;

struct MessageDeleter {
    void operator()(TrvRpcMessage *m) const { trv_rpc_message_free(m); }
};
using MessagePtr = std::unique_ptr<TrvRpcMessage, MessageDeleter>;

/* Builds one message field by field, the way the client module encodes
 * each request code. */
class Builder {
public:
    Builder(int call_id, int type) : msg_(trv_rpc_message_new(nib_buffer_std_realloc))
    {
        if (!msg_ || !trv_rpc_message_prep(msg_.get(), call_id, type))
            throw std::bad_alloc();
    }

    Builder &u(CK_ULONG v)
    {
        trv_rpc_message_write_ulong(msg_.get(), v);
        return *this;
    }
    Builder &bytes(const CK_BYTE *data, CK_ULONG n)
    {
        trv_rpc_message_write_byte_array(msg_.get(), data, n);
        return *this;
    }
    Builder &capacity(const char *code, uint32_t n)
    {
        claim(code);
        nib_buffer_add_uint32(&msg_->buffer, n);
        return *this;
    }
    Builder &mechanism(CK_MECHANISM_TYPE type, const NibBuffer *flat_param)
    {
        claim("M");
        nib_buffer_add_uint32(&msg_->buffer, (uint32_t)type);
        if (flat_param)
            nib_buffer_add_byte_array(&msg_->buffer, flat_param->data, flat_param->length);
        else
            nib_buffer_add_byte_array(&msg_->buffer, nullptr, 0);
        return *this;
    }
    Builder &attrs(const CK_ATTRIBUTE *a, CK_ULONG n)
    {
        trv_rpc_message_write_attribute_array(msg_.get(), a, n);
        return *this;
    }
    Builder &ulongs(const CK_ULONG *a, CK_ULONG n)
    {
        trv_rpc_message_write_ulong_array(msg_.get(), a, n);
        return *this;
    }

    std::vector<uint8_t> done()
    {
        if (nib_buffer_failed(&msg_->buffer) || !trv_rpc_message_is_verified(msg_.get()))
            throw std::logic_error("a benchmark frame does not match its call's signature");
        return std::vector<uint8_t>(msg_->buffer.data, msg_->buffer.data + msg_->buffer.length);
    }

private:
    void claim(const char *code)
    {
        if (!trv_rpc_message_verify_part(msg_.get(), code))
            throw std::logic_error("a benchmark frame does not match its call's signature");
    }
    MessagePtr msg_;
};

Builder request(int id)
{
    return Builder(id, TRV_RPC_REQUEST);
}

template <class B> uint32_t response_size(B &&b)
{
    return (uint32_t)b.done().size();
}

Builder response(int id)
{
    return Builder(id, TRV_RPC_RESPONSE);
}

std::vector<uint8_t> filler(size_t n)
{
    return std::vector<uint8_t>(n, 0x5a);
}

WireCall empty_answer(int id, std::vector<uint8_t> req)
{
    return {id, std::move(req), response_size(response(id))};
}

std::vector<WireCall> digest_calls(CK_ULONG len)
{
    std::vector<uint8_t> data = filler(len);
    return {
        empty_answer(TRV_RPC_CALL_C_DigestInit, request(TRV_RPC_CALL_C_DigestInit).u(kSession).mechanism(CKM_SHA256, nullptr).done()),
        {TRV_RPC_CALL_C_Digest,
         request(TRV_RPC_CALL_C_Digest).u(kSession).bytes(data.data(), len).capacity("fy", kSmallData + 1024).done(),
         response_size(response(TRV_RPC_CALL_C_Digest).bytes(filler(32).data(), 32))},
    };
}

std::vector<WireCall> sign_calls(CK_MECHANISM_TYPE mech, CK_ULONG sig_len)
{
    std::vector<uint8_t> digest = filler(32);
    return {
        empty_answer(TRV_RPC_CALL_C_SignInit, request(TRV_RPC_CALL_C_SignInit).u(kSession).mechanism(mech, nullptr).u(kKey).done()),
        {TRV_RPC_CALL_C_Sign,
         request(TRV_RPC_CALL_C_Sign).u(kSession).bytes(digest.data(), 32).capacity("fy", kSmallData + 1024).done(),
         response_size(response(TRV_RPC_CALL_C_Sign).bytes(filler(sig_len).data(), sig_len))},
    };
}

std::vector<WireCall> encrypt_calls()
{
    CK_BYTE iv[kGcmIvBytes] = {};
    CK_GCM_PARAMS params = gcm_params(iv);
    NibBuffer flat;
    nib_buffer_init_full(&flat, 64, nib_buffer_std_realloc);
    CK_RV rv = trv_mech_param_flatten(CKM_AES_GCM, &params, sizeof(params), &flat);
    if (rv != CKR_OK)
        throw std::logic_error("GCM parameters do not flatten");
    std::vector<uint8_t> data = filler(kSmallData);
    const CK_ULONG out_len = kSmallData + kGcmTagBits / 8;
    std::vector<WireCall> calls = {
        empty_answer(TRV_RPC_CALL_C_EncryptInit,
                     request(TRV_RPC_CALL_C_EncryptInit).u(kSession).mechanism(CKM_AES_GCM, &flat).u(kKey).done()),
        {TRV_RPC_CALL_C_Encrypt,
         request(TRV_RPC_CALL_C_Encrypt).u(kSession).bytes(data.data(), kSmallData).capacity("fy", kSmallData + 1024).done(),
         response_size(response(TRV_RPC_CALL_C_Encrypt).bytes(filler(out_len).data(), out_len))},
    };
    nib_buffer_uninit(&flat);
    return calls;
}

std::vector<WireCall> find_calls()
{
    FindTemplate tmpl;
    std::vector<CK_ULONG> handles(kDataObjects, 7);
    return {
        empty_answer(TRV_RPC_CALL_C_FindObjectsInit,
                     request(TRV_RPC_CALL_C_FindObjectsInit).u(kSession).attrs(tmpl.attrs, 2).done()),
        {TRV_RPC_CALL_C_FindObjects,
         request(TRV_RPC_CALL_C_FindObjects).u(kSession).capacity("fu", kDataObjects).done(),
         response_size(response(TRV_RPC_CALL_C_FindObjects).ulongs(handles.data(), kDataObjects))},
        empty_answer(TRV_RPC_CALL_C_FindObjectsFinal, request(TRV_RPC_CALL_C_FindObjectsFinal).u(kSession).done()),
    };
}

} // namespace

std::vector<uint8_t> handshake_request()
{
    return request(TRV_RPC_CALL_C_Initialize)
        .bytes(reinterpret_cast<const CK_BYTE *>(TRV_RPC_HANDSHAKE), TRV_RPC_HANDSHAKE_LEN)
        .done();
}

std::vector<uint8_t> plain_request(int call_id)
{
    return request(call_id).done();
}

std::vector<WireCall> wire_calls(OpId op)
{
    switch (op) {
    case OpId::SessionInfo:
        return {{TRV_RPC_CALL_C_GetSessionInfo, request(TRV_RPC_CALL_C_GetSessionInfo).u(kSession).done(),
                 response_size(response(TRV_RPC_CALL_C_GetSessionInfo).u(1).u(3).u(6).u(0))}};
    case OpId::Random32:
        return {{TRV_RPC_CALL_C_GenerateRandom,
                 request(TRV_RPC_CALL_C_GenerateRandom).u(kSession).capacity("fy", kRandomBytes).done(),
                 response_size(response(TRV_RPC_CALL_C_GenerateRandom).bytes(filler(32).data(), kRandomBytes))}};
    case OpId::Digest4k:
        return digest_calls(kSmallData);
    case OpId::Digest1m:
        return digest_calls(kLargeData);
    case OpId::SignEcdsa:
        return sign_calls(CKM_ECDSA, 64);
    case OpId::SignRsa:
        return sign_calls(CKM_SHA256_RSA_PKCS, 256);
    case OpId::EncryptGcm4k:
        return encrypt_calls();
    case OpId::Find1000:
        return find_calls();
    }
    return {};
}

} // namespace trv_bench
