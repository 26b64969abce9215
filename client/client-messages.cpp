/*
 * The entry points of PKCS #11 3.0: C_LoginUser, C_SessionCancel and the
 * message-based encryption, decryption, signing and verification.  They
 * reach only a daemon that agreed to the 3.0 calls and serves a module
 * with them; for any other they answer CKR_FUNCTION_NOT_SUPPORTED, as
 * such a module would (see Call::start).
 *
 * The parameter of each message is a structure of the operation's
 * mechanism, which the client remembers per session when the operation
 * starts, so that it is flattened by the right layout and what the module
 * writes into it (a generated IV, a tag) comes back into the
 * application's structure.
 */
#include "client-entry.h"

using namespace trv_client;
using std::make_tuple;

namespace {

enum Op { kEncrypt, kDecrypt, kSign, kVerify };

/* An operation's start: on success its mechanism is remembered. */
template <int Id>
CK_RV message_init(Op op, CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key)
{
    CK_RV rv = forward<Id>(make_tuple(U{session}, Mech{mechanism}, U{key}));
    if (rv == CKR_OK && mechanism)
        sessions_set_message_mechanism(session, op, mechanism->mechanism);
    return rv;
}

/* One message's parameter both ways: the request's field and the
 * response's. */
struct Parameter {
    CK_MECHANISM_TYPE mechanism;
    CK_VOID_PTR param;
    CK_ULONG len;
    bool flattened = false;

    Parameter(Op op, CK_SESSION_HANDLE session, CK_VOID_PTR p, CK_ULONG n)
        : mechanism(sessions_message_mechanism(session, op)), param(p), len(n)
    {
    }
    MessageParam in() { return MessageParam{mechanism, param, len, &flattened}; }
    OutMessageParam out() const { return OutMessageParam{mechanism, param, len, &flattened}; }
};

/*
 * A message call with an output buffer: its request fields `ins`, the
 * buffer's "fy", then `after`; its response the parameter and the output.
 * As forward_with_output, a real buffer of 0 bytes is said as such.  The
 * 3.0 calls reach only a daemon of this version, which reads that form,
 * and a length query of one message would count as the message.
 */
template <int Id, typename... Ins, typename... After>
CK_RV message_with_output(Parameter &p, const std::tuple<Ins...> &ins, CK_BYTE_PTR out, CK_ULONG_PTR out_len,
                          const std::tuple<After...> &after)
{
    if (!out_len)
        return arguments_bad();
    bool empty = out && *out_len == 0;
    uint32_t capacity = byte_capacity(out, *out_len);
    CK_RV rv = forward<Id>(std::tuple_cat(ins, make_tuple(ByteCapacity{capacity, empty}), after),
                           make_tuple(p.out(), OutBytes{out, out_len, capacity}));
    return rv == kNeedsLengthQuery ? CKR_FUNCTION_NOT_SUPPORTED : rv;
}

} // namespace

TRV_EXPORT CK_RV C_LoginUser(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                             CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pUsername, CK_ULONG ulUsernameLen)
{
    return guarded([&] {
        return forward<TRV_RPC_CALL_C_LoginUser>(
            make_tuple(U{hSession}, U{userType}, Bytes{pPin, ulPinLen}, Bytes{pUsername, ulUsernameLen}));
    });
}

TRV_EXPORT CK_RV C_SessionCancel(CK_SESSION_HANDLE hSession, CK_FLAGS flags)
{
    return guarded([&] { return forward<TRV_RPC_CALL_C_SessionCancel>(make_tuple(U{hSession}, U{flags})); });
}

#define TRV_MESSAGE_INIT(name, op)                                                                        \
    TRV_EXPORT CK_RV name(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) \
    {                                                                                                     \
        return guarded([&] { return message_init<TRV_RPC_CALL_##name>(op, hSession, pMechanism, hKey); }); \
    }

TRV_MESSAGE_INIT(C_MessageEncryptInit, kEncrypt)
TRV_MESSAGE_INIT(C_MessageDecryptInit, kDecrypt)
TRV_MESSAGE_INIT(C_MessageSignInit, kSign)
TRV_MESSAGE_INIT(C_MessageVerifyInit, kVerify)

#define TRV_MESSAGE_FINAL(name)                                                                              \
    TRV_EXPORT CK_RV name(CK_SESSION_HANDLE hSession)                                                        \
    {                                                                                                        \
        return guarded([&] { return forward<TRV_RPC_CALL_##name>(make_tuple(U{hSession})); });              \
    }

TRV_MESSAGE_FINAL(C_MessageEncryptFinal)
TRV_MESSAGE_FINAL(C_MessageDecryptFinal)
TRV_MESSAGE_FINAL(C_MessageSignFinal)
TRV_MESSAGE_FINAL(C_MessageVerifyFinal)

/* One message encrypted or decrypted whole ("uayayayfy"). */
#define TRV_CRYPT_MESSAGE(name, op)                                                                          \
    TRV_EXPORT CK_RV name(CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter, CK_ULONG ulParameterLen,       \
                          CK_BYTE_PTR pAssociatedData, CK_ULONG ulAssociatedDataLen, CK_BYTE_PTR pIn,        \
                          CK_ULONG ulInLen, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen)                        \
    {                                                                                                        \
        return guarded([&] {                                                                                 \
            Parameter p(op, hSession, pParameter, ulParameterLen);                                           \
            return message_with_output<TRV_RPC_CALL_##name>(                                                 \
                p, make_tuple(U{hSession}, p.in(), Bytes{pAssociatedData, ulAssociatedDataLen}, Bytes{pIn, ulInLen}), \
                pOut, pulOutLen, make_tuple());                                                              \
        });                                                                                                  \
    }

TRV_CRYPT_MESSAGE(C_EncryptMessage, kEncrypt)
TRV_CRYPT_MESSAGE(C_DecryptMessage, kDecrypt)

/* The first part of a message encrypted or decrypted in parts ("uayay"). */
#define TRV_CRYPT_MESSAGE_BEGIN(name, op)                                                                    \
    TRV_EXPORT CK_RV name(CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter, CK_ULONG ulParameterLen,       \
                          CK_BYTE_PTR pAssociatedData, CK_ULONG ulAssociatedDataLen)                         \
    {                                                                                                        \
        return guarded([&] {                                                                                 \
            Parameter p(op, hSession, pParameter, ulParameterLen);                                           \
            return forward<TRV_RPC_CALL_##name>(                                                             \
                make_tuple(U{hSession}, p.in(), Bytes{pAssociatedData, ulAssociatedDataLen}), make_tuple(p.out())); \
        });                                                                                                  \
    }

TRV_CRYPT_MESSAGE_BEGIN(C_EncryptMessageBegin, kEncrypt)
TRV_CRYPT_MESSAGE_BEGIN(C_DecryptMessageBegin, kDecrypt)

/* A further part ("uayayfyu"); CKF_END_OF_MESSAGE in the flags ends it. */
#define TRV_CRYPT_MESSAGE_NEXT(name, op)                                                                     \
    TRV_EXPORT CK_RV name(CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter, CK_ULONG ulParameterLen,       \
                          CK_BYTE_PTR pIn, CK_ULONG ulInLen, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen,       \
                          CK_FLAGS flags)                                                                    \
    {                                                                                                        \
        return guarded([&] {                                                                                 \
            Parameter p(op, hSession, pParameter, ulParameterLen);                                           \
            return message_with_output<TRV_RPC_CALL_##name>(p, make_tuple(U{hSession}, p.in(), Bytes{pIn, ulInLen}), \
                                                            pOut, pulOutLen, make_tuple(U{flags}));          \
        });                                                                                                  \
    }

TRV_CRYPT_MESSAGE_NEXT(C_EncryptMessageNext, kEncrypt)
TRV_CRYPT_MESSAGE_NEXT(C_DecryptMessageNext, kDecrypt)

TRV_EXPORT CK_RV C_SignMessage(CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter, CK_ULONG ulParameterLen,
                               CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                               CK_ULONG_PTR pulSignatureLen)
{
    return guarded([&] {
        Parameter p(kSign, hSession, pParameter, ulParameterLen);
        return message_with_output<TRV_RPC_CALL_C_SignMessage>(
            p, make_tuple(U{hSession}, p.in(), Bytes{pData, ulDataLen}), pSignature, pulSignatureLen, make_tuple());
    });
}

#define TRV_MESSAGE_BEGIN(name, op)                                                                          \
    TRV_EXPORT CK_RV name(CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter, CK_ULONG ulParameterLen)       \
    {                                                                                                        \
        return guarded([&] {                                                                                 \
            Parameter p(op, hSession, pParameter, ulParameterLen);                                           \
            return forward<TRV_RPC_CALL_##name>(make_tuple(U{hSession}, p.in()), make_tuple(p.out()));       \
        });                                                                                                  \
    }

TRV_MESSAGE_BEGIN(C_SignMessageBegin, kSign)
TRV_MESSAGE_BEGIN(C_VerifyMessageBegin, kVerify)

/* A part of a message signed in parts; the last part asks for the
 * signature, the others pass no length at all. */
TRV_EXPORT CK_RV C_SignMessageNext(CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter, CK_ULONG ulParameterLen,
                                   CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                                   CK_ULONG_PTR pulSignatureLen)
{
    return guarded([&] {
        Parameter p(kSign, hSession, pParameter, ulParameterLen);
        CK_ULONG none = 0;
        bool wanted = pulSignatureLen != nullptr;
        return message_with_output<TRV_RPC_CALL_C_SignMessageNext>(
            p, make_tuple(U{hSession}, p.in(), Bytes{pData, ulDataLen}, Y{(CK_BYTE)wanted}),
            wanted ? pSignature : nullptr, wanted ? pulSignatureLen : &none, make_tuple());
    });
}

TRV_EXPORT CK_RV C_VerifyMessage(CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter, CK_ULONG ulParameterLen,
                                 CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                                 CK_ULONG ulSignatureLen)
{
    return guarded([&] {
        Parameter p(kVerify, hSession, pParameter, ulParameterLen);
        return forward<TRV_RPC_CALL_C_VerifyMessage>(
            make_tuple(U{hSession}, p.in(), Bytes{pData, ulDataLen}, Bytes{pSignature, ulSignatureLen}),
            make_tuple(p.out()));
    });
}

/* A part of a message verified in parts; the last carries the signature. */
TRV_EXPORT CK_RV C_VerifyMessageNext(CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter, CK_ULONG ulParameterLen,
                                     CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                                     CK_ULONG ulSignatureLen)
{
    return guarded([&] {
        Parameter p(kVerify, hSession, pParameter, ulParameterLen);
        return forward<TRV_RPC_CALL_C_VerifyMessageNext>(
            make_tuple(U{hSession}, p.in(), Bytes{pData, ulDataLen}, Bytes{pSignature, ulSignatureLen}),
            make_tuple(p.out()));
    });
}
