/* The test module's functions of 3.0: C_LoginUser, C_SessionCancel and
 * the message-based operations, whole and in parts.  As for the other data
 * operations the outputs only have to be recognisable: encryption and
 * decryption echo their input, signatures are 64 fill bytes.  A message
 * parameter of the size of CK_GCM_MESSAGE_PARAMS, CK_CCM_MESSAGE_PARAMS or
 * CK_SALSA20_CHACHA20_POLY1305_MSG_PARAMS is taken for one: the module
 * writes a generated IV or nonce (bytes 1, 2, 3 ...) when its generator
 * asks for one and, when an encryption's message ends, a tag of 0x7a
 * bytes, the way a module fills the caller's structure. */
#include "testmod-entries.h"

#include <string.h>

#include <string>

using namespace testmod;

namespace {

#define ID(name) TRV_RPC_CALL_##name

constexpr CK_ULONG kSignatureLen = 64;
constexpr CK_BYTE kTagByte = 0x7a;

/* A message parameter's buffers, which the module fills, and its fields as
 * the record shows them. */
struct MessageParam {
    CK_BYTE_PTR nonce = nullptr;
    CK_ULONG nonce_len = 0;
    CK_GENERATOR_FUNCTION generator = CKG_NO_GENERATE;
    CK_BYTE_PTR tag = nullptr;
    CK_ULONG tag_len = 0;
    std::string fields;
};

/* The parameter taken by its size for GCM's, CCM's or Poly1305's (their
 * sizes differ); false for any other. */
bool message_param(CK_VOID_PTR param, CK_ULONG len, MessageParam *out)
{
    if (!param)
        return false;
    if (len == sizeof(CK_GCM_MESSAGE_PARAMS)) {
        auto *p = static_cast<CK_GCM_MESSAGE_PARAMS *>(param);
        CK_ULONG tag_len = p->pTag ? (p->ulTagBits + 7) / 8 : 0;
        *out = {p->pIv, p->ulIvLen, p->ivGenerator, p->pTag, tag_len,
                "gcm{iv=" + byte_field(p->pIv, p->ulIvLen) + ";ivfixed=" + std::to_string(p->ulIvFixedBits) +
                    ";gen=" + std::to_string(p->ivGenerator) + ";tag=" + byte_field(p->pTag, tag_len) +
                    ";tagbits=" + std::to_string(p->ulTagBits) + "}"};
        return true;
    }
    if (len == sizeof(CK_CCM_MESSAGE_PARAMS)) {
        auto *p = static_cast<CK_CCM_MESSAGE_PARAMS *>(param);
        *out = {p->pNonce, p->ulNonceLen, p->nonceGenerator, p->pMAC, p->ulMACLen,
                "ccm{datalen=" + std::to_string(p->ulDataLen) + ";nonce=" + byte_field(p->pNonce, p->ulNonceLen) +
                    ";noncefixed=" + std::to_string(p->ulNonceFixedBits) + ";gen=" +
                    std::to_string(p->nonceGenerator) + ";mac=" + byte_field(p->pMAC, p->ulMACLen) + "}"};
        return true;
    }
    if (len == sizeof(CK_SALSA20_CHACHA20_POLY1305_MSG_PARAMS)) {
        /* The caller gives the nonce; the tag is Poly1305's 16 bytes. */
        auto *p = static_cast<CK_SALSA20_CHACHA20_POLY1305_MSG_PARAMS *>(param);
        CK_ULONG tag_len = p->pTag ? 16 : 0;
        *out = {p->pNonce, p->ulNonceLen, CKG_NO_GENERATE, p->pTag, tag_len,
                "poly1305{nonce=" + byte_field(p->pNonce, p->ulNonceLen) + ";tag=" + byte_field(p->pTag, tag_len) +
                    "}"};
        return true;
    }
    return false;
}

/* The parameter as the record shows it: a known one field by field, any
 * other as its bytes. */
Line &param_field(Line &line, CK_VOID_PTR param, CK_ULONG len)
{
    MessageParam p;
    if (!message_param(param, len, &p))
        return line.bytes("param", param, len);
    return line.field("param", p.fields);
}

/* What a module writes into the parameter of an encryption: the IV or
 * nonce when it generates one (at a message's start), the tag at its
 * end. */
void fill_parameter(CK_VOID_PTR param, CK_ULONG len, bool starts, bool ends)
{
    MessageParam p;
    if (!message_param(param, len, &p))
        return;
    if (starts && p.generator != CKG_NO_GENERATE && p.nonce)
        for (CK_ULONG i = 0; i < p.nonce_len; ++i)
            p.nonce[i] = (CK_BYTE)(i + 1);
    if (ends && p.tag)
        memset(p.tag, kTagByte, p.tag_len);
}

Bytes copy_of(const CK_BYTE *data, CK_ULONG len)
{
    return data ? Bytes(data, data + len) : Bytes();
}

CK_RV start(int id, CK_SESSION_HANDLE session, const CK_MECHANISM *mech, CK_OBJECT_HANDLE key)
{
    Line(function_name(id)).num("session", session).mech(mech).num("key", key).write();
    return mech ? CKR_OK : CKR_ARGUMENTS_BAD;
}

CK_RV session_only(int id, CK_SESSION_HANDLE session)
{
    Line(function_name(id)).num("session", session).write();
    return CKR_OK;
}

/* A whole message encrypted or decrypted: the output echoes the input. */
CK_RV crypt_message(int id, bool encrypts, CK_SESSION_HANDLE s, CK_VOID_PTR param, CK_ULONG param_len,
                    CK_BYTE_PTR aad, CK_ULONG aad_len, CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out,
                    CK_ULONG_PTR out_len)
{
    Line line(function_name(id));
    line.num("session", s);
    param_field(line, param, param_len).bytes("aad", aad, aad_len).bytes("in", in, in_len).out("out", out, out_len);
    line.write();
    CK_RV rv = put_bytes(id, copy_of(in, in_len), out, out_len);
    if (rv == CKR_OK && out && encrypts)
        fill_parameter(param, param_len, true, true);
    return rv;
}

CK_RV message_begin(int id, bool encrypts, CK_SESSION_HANDLE s, CK_VOID_PTR param, CK_ULONG param_len,
                    CK_BYTE_PTR aad, CK_ULONG aad_len, bool has_aad)
{
    Line line(function_name(id));
    line.num("session", s);
    param_field(line, param, param_len);
    if (has_aad)
        line.bytes("aad", aad, aad_len);
    line.write();
    if (encrypts)
        fill_parameter(param, param_len, true, false);
    return CKR_OK;
}

CK_RV crypt_next(int id, bool encrypts, CK_SESSION_HANDLE s, CK_VOID_PTR param, CK_ULONG param_len,
                 CK_BYTE_PTR in, CK_ULONG in_len, CK_BYTE_PTR out, CK_ULONG_PTR out_len, CK_FLAGS flags)
{
    Line line(function_name(id));
    line.num("session", s);
    param_field(line, param, param_len).bytes("in", in, in_len).out("out", out, out_len).hex("flags", flags);
    line.write();
    CK_RV rv = put_bytes(id, copy_of(in, in_len), out, out_len);
    if (rv == CKR_OK && out && encrypts && (flags & CKF_END_OF_MESSAGE))
        fill_parameter(param, param_len, false, true);
    return rv;
}

} // namespace

extern "C" {

static CK_RV tm_C_LoginUser(CK_SESSION_HANDLE s, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pin_len,
                            CK_UTF8CHAR_PTR name, CK_ULONG name_len)
{
    return run(ID(C_LoginUser), [&] {
        Line("C_LoginUser").num("session", s).num("user", user).secret("pin", pin, pin_len).bytes("user", name, name_len).write();
        return CKR_OK;
    });
}

static CK_RV tm_C_SessionCancel(CK_SESSION_HANDLE s, CK_FLAGS flags)
{
    return run(ID(C_SessionCancel), [&] {
        Line("C_SessionCancel").num("session", s).hex("flags", flags).write();
        return CKR_OK;
    });
}

#define INIT(name)                                                                                   \
    static CK_RV tm_##name(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k)              \
    {                                                                                                \
        return run(ID(name), [&] { return start(ID(name), s, m, k); });                              \
    }
INIT(C_MessageEncryptInit)
INIT(C_MessageDecryptInit)
INIT(C_MessageSignInit)
INIT(C_MessageVerifyInit)
#undef INIT

#define FINAL(name)                                                                                  \
    static CK_RV tm_##name(CK_SESSION_HANDLE s)                                                      \
    {                                                                                                \
        return run(ID(name), [&] { return session_only(ID(name), s); });                             \
    }
FINAL(C_MessageEncryptFinal)
FINAL(C_MessageDecryptFinal)
FINAL(C_MessageSignFinal)
FINAL(C_MessageVerifyFinal)
#undef FINAL

#define CRYPT_MESSAGE(name, encrypts)                                                                     \
    static CK_RV tm_##name(CK_SESSION_HANDLE s, CK_VOID_PTR p, CK_ULONG pl, CK_BYTE_PTR aad, CK_ULONG al, \
                           CK_BYTE_PTR in, CK_ULONG il, CK_BYTE_PTR out, CK_ULONG_PTR ol)                 \
    {                                                                                                     \
        return run(ID(name), [&] { return crypt_message(ID(name), encrypts, s, p, pl, aad, al, in, il, out, ol); }); \
    }
CRYPT_MESSAGE(C_EncryptMessage, true)
CRYPT_MESSAGE(C_DecryptMessage, false)
#undef CRYPT_MESSAGE

#define CRYPT_BEGIN(name, encrypts)                                                                       \
    static CK_RV tm_##name(CK_SESSION_HANDLE s, CK_VOID_PTR p, CK_ULONG pl, CK_BYTE_PTR aad, CK_ULONG al) \
    {                                                                                                     \
        return run(ID(name), [&] { return message_begin(ID(name), encrypts, s, p, pl, aad, al, true); }); \
    }
CRYPT_BEGIN(C_EncryptMessageBegin, true)
CRYPT_BEGIN(C_DecryptMessageBegin, false)
#undef CRYPT_BEGIN

#define CRYPT_NEXT(name, encrypts)                                                                        \
    static CK_RV tm_##name(CK_SESSION_HANDLE s, CK_VOID_PTR p, CK_ULONG pl, CK_BYTE_PTR in, CK_ULONG il,  \
                           CK_BYTE_PTR out, CK_ULONG_PTR ol, CK_FLAGS flags)                              \
    {                                                                                                     \
        return run(ID(name), [&] { return crypt_next(ID(name), encrypts, s, p, pl, in, il, out, ol, flags); }); \
    }
CRYPT_NEXT(C_EncryptMessageNext, true)
CRYPT_NEXT(C_DecryptMessageNext, false)
#undef CRYPT_NEXT

#define PARAM_ONLY(name)                                                                             \
    static CK_RV tm_##name(CK_SESSION_HANDLE s, CK_VOID_PTR p, CK_ULONG pl)                          \
    {                                                                                                \
        return run(ID(name), [&] { return message_begin(ID(name), false, s, p, pl, nullptr, 0, false); }); \
    }
PARAM_ONLY(C_SignMessageBegin)
PARAM_ONLY(C_VerifyMessageBegin)
#undef PARAM_ONLY

static CK_RV tm_C_SignMessage(CK_SESSION_HANDLE s, CK_VOID_PTR p, CK_ULONG pl, CK_BYTE_PTR data, CK_ULONG dl,
                              CK_BYTE_PTR sig, CK_ULONG_PTR sl)
{
    return run(ID(C_SignMessage), [&] {
        Line line("C_SignMessage");
        line.num("session", s);
        param_field(line, p, pl).bytes("data", data, dl).out("out", sig, sl).write();
        return put_bytes(ID(C_SignMessage), fill_bytes(kSignatureLen), sig, sl);
    });
}

/* The signature only for the last part, where the caller passes a length. */
static CK_RV tm_C_SignMessageNext(CK_SESSION_HANDLE s, CK_VOID_PTR p, CK_ULONG pl, CK_BYTE_PTR data, CK_ULONG dl,
                                  CK_BYTE_PTR sig, CK_ULONG_PTR sl)
{
    return run(ID(C_SignMessageNext), [&] {
        Line line("C_SignMessageNext");
        line.num("session", s);
        param_field(line, p, pl).bytes("data", data, dl);
        if (sl)
            line.out("out", sig, sl);
        else
            line.field("out", "none");
        line.write();
        return sl ? put_bytes(ID(C_SignMessageNext), fill_bytes(kSignatureLen), sig, sl) : CKR_OK;
    });
}

#define VERIFY(name)                                                                                      \
    static CK_RV tm_##name(CK_SESSION_HANDLE s, CK_VOID_PTR p, CK_ULONG pl, CK_BYTE_PTR data, CK_ULONG dl, \
                           CK_BYTE_PTR sig, CK_ULONG sl)                                                  \
    {                                                                                                     \
        return run(ID(name), [&] {                                                                        \
            Line line(#name);                                                                             \
            line.num("session", s);                                                                       \
            param_field(line, p, pl).bytes("data", data, dl).bytes("sig", sig, sl).write();               \
            return CKR_OK;                                                                                \
        });                                                                                               \
    }
VERIFY(C_VerifyMessage)
VERIFY(C_VerifyMessageNext)
#undef VERIFY

} // extern "C"

namespace testmod {

void add_message_entries(CK_FUNCTION_LIST_3_0 *list)
{
#define SET(name) list->name = tm_##name;
    TRV_RPC_FUNCTIONS_3(SET)
#undef SET
}

} // namespace testmod
