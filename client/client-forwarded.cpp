/*
 * The entry points that forward one call each: the call id and the fields
 * in signature order, the conventions live in client-call and
 * client-marshal.  Output pointers the daemon's answer is stored through are
 * checked first, so that no operation runs whose result could not be
 * delivered.
 */
#include "client-entry.h"

#include <vector>

using namespace trv_client;
using std::make_tuple;

namespace {

/* C_GenerateRandom's count travels by value and the answer must carry
 * exactly that many bytes; long requests go in pieces of this size. */
const CK_ULONG kRandomPiece = 1UL << 24;

// Fills `out` piece by piece, with one daemon call for each piece of at most 2^24 bytes. A request
// for 40,000,000 bytes makes three calls: 16,777,216, 16,777,216 and 6,445,568. The first failure
// ends the loop with its code, and bytes that earlier pieces delivered stay in the buffer, so its
// content counts only when the result is CKR_OK.
CK_RV generate_random(CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG len)
{
    if (!out) {
        // A null buffer with a non-zero length is refused before anything is sent. Null with
        // length 0 is still forwarded, so that the application gets the daemon's answer for its
        // session.
        if (len)
            return arguments_bad();
        // C_GenerateRandom has no length pointer of its own, so the count in the answer needs a
        // local to land in.
        CK_ULONG none = 0;
        return forward<TRV_RPC_CALL_C_GenerateRandom>(make_tuple(U{session}, ByteCapacity{0}),
                       make_tuple(OutBytes{nullptr, &none, 0}));
    }
    /* On the wire a count of 0 would reach the module as no buffer at all;
     * one byte, discarded, keeps the call what the application made. */
    CK_BYTE spare;
    // For a length of 0 both the pointer and the count are replaced together: `at` becomes the
    // spare byte and `left` becomes 1. The loop then runs exactly once and `out` is never written.
    CK_BYTE_PTR at = len ? out : &spare;
    CK_ULONG left = len ? len : 1;
    // At the top of each round `at` is the first byte not yet filled and `left` is how many
    // remain. A piece is never larger than `left`, so the unsigned subtraction at the end cannot
    // wrap and the loop stops at exactly 0.
    while (left > 0) {
        // The limit of 2^24 also keeps `piece` well inside 32 bits, so the casts to uint32_t below
        // lose nothing even where CK_ULONG has 64 bits.
        CK_ULONG piece = left < kRandomPiece ? left : kRandomPiece;
        // Declared inside the loop, so that each piece starts with its own expected size and not
        // with the count of the piece before.
        CK_ULONG got = piece;
        CK_RV rv = forward<TRV_RPC_CALL_C_GenerateRandom>(make_tuple(U{session}, ByteCapacity{(uint32_t)piece}),
                           make_tuple(OutBytes{at, &got, (uint32_t)piece}));
        if (rv != CKR_OK)
            return rv;
        // A successful answer of another length must not pass as CKR_OK: the application has no
        // count to look at and would take the unfilled bytes for random ones.
        if (got != piece)
            return CKR_DEVICE_ERROR;
        at += piece;
        left -= piece;
    }
    return CKR_OK;
}

// The one call behind both steps of get_attribute_value. The same array describes the request and
// receives the answer, so its length fields are input and output at once. `entries`, when not
// null, runs parallel to `attrs` and must have `count` elements; null means that no template
// buffer has been measured.
CK_RV get_attributes(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attrs, CK_ULONG count,
                     const CK_ULONG *entries)
{
    return forward<TRV_RPC_CALL_C_GetAttributeValue>(make_tuple(U{session}, U{object}, AttributeBuffer{attrs, count, entries}),
                   make_tuple(OutAttributes{attrs, count}));
}

/*
 * An application may offer a template-valued attribute a buffer larger than
 * the template, its entries past the template's uninitialised (a module
 * only touches as many as the template holds).  Such entries must not
 * travel as buffers for the module: each template buffer is first measured
 * with a length query, and offers only as many entries as the template
 * holds, or all of the application's when they are fewer.
 */
CK_RV get_attribute_value(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attrs,
                          CK_ULONG count)
{
    // Holds one length query for each template buffer, in the order of `attrs`. The queries are a
    // separate array so that measuring leaves the application's pointers and lengths untouched.
    std::vector<CK_ATTRIBUTE> queries;
    // The test of `attrs` keeps a null template with a non-zero count from being read here; it
    // leaves `queries` empty and goes on to the plain call below.
    for (CK_ULONG i = 0; attrs && i < count; ++i)
        if (is_template_buffer(attrs[i]))
            queries.push_back(CK_ATTRIBUTE{attrs[i].type, nullptr, 0});
    // Without a template buffer a single call is enough. Past this point `attrs` is known to be
    // non-null, since a query can only come from one of its elements, which is why the second loop
    // does not test it again.
    if (queries.empty())
        return get_attributes(session, object, attrs, count, nullptr);
    // A null value pointer makes C_GetAttributeValue report the needed size in ulValueLen instead
    // of copying the value.
    CK_RV rv = get_attributes(session, object, queries.data(), queries.size(), nullptr);
    // These two codes concern single attributes: PKCS#11 still processes the others and marks the
    // failed ones with CK_UNAVAILABLE_INFORMATION. Stopping here would deprive the application of
    // the values it can have. Any other code means that the lengths cannot be relied on, so it is
    // returned with the application's template unchanged.
    if (rv != CKR_OK && rv != CKR_ATTRIBUTE_SENSITIVE && rv != CKR_ATTRIBUTE_TYPE_INVALID)
        return rv;
    // Indexed like `attrs`, not like `queries`; ordinary attributes keep the 0.
    std::vector<CK_ULONG> entries(count, 0);
    // `q` advances only on template buffers, so this loop must pick the same elements in the same
    // order as the one that built `queries`. With three attributes of which the last two are
    // template buffers, queries[0] sets entries[1], queries[1] sets entries[2], and entries[0]
    // stays 0.
    size_t q = 0;
    for (CK_ULONG i = 0; i < count; ++i)
        if (is_template_buffer(attrs[i])) {
            CK_ULONG len = queries[q++].ulValueLen;
            // CK_UNAVAILABLE_INFORMATION is the largest CK_ULONG. Taken as a length it would
            // become a huge entry count, so an attribute without a readable value offers no
            // entries.
            entries[i] = len == CK_UNAVAILABLE_INFORMATION ? 0 : trv_rpc_template_entries(len);
        }
    // The real call, with the application's own buffers. Its code is the one returned; a sensitive
    // or unknown attribute met while measuring is asked for again here, so dropping the earlier
    // code hides nothing.
    return get_attributes(session, object, attrs, count, entries.data());
}

} // namespace

CK_RV trv_client::get_info(CK_INFO_PTR pInfo, bool v3)
{
    return guarded([&] {
        if (!pInfo)
            return arguments_bad();
        /* Asked of the daemon all the same: the answer says whether it is
         * reachable, as every other call's does. */
        uint32_t features = 0;
        // The features come back from the same call that fetched the answer, so they describe the
        // daemon that gave it and not one reached by an earlier call.
        CK_RV rv = forward_seeing<TRV_RPC_CALL_C_GetInfo>(make_tuple(), make_tuple(OutInfo<CK_INFO>{pInfo}),
                                                          &features);
        // Only a successful answer is adapted, because own_library_info works on what the daemon's
        // module put into `pInfo`.
        if (rv == CKR_OK)
            own_library_info(pInfo, features, v3);
        return rv;
    });
}

TRV_EXPORT CK_RV C_GetInfo(CK_INFO_PTR pInfo)
{
    return get_info(pInfo, false);
}

TRV_EXPORT CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount)
{
    return guarded([&] {
        if (!pulCount)
            return arguments_bad();
        // Must follow the null test, since it reads `*pulCount`. The application's count says how
        // much room the list has; with a null list PKCS#11 asks for the number of slots only.
        uint32_t capacity = ulong_capacity(pSlotList, *pulCount);
        // `*pulCount` is passed by value next to the pointer because the answer overwrites it: the
        // first keeps the room the application declared, the second is where the new count goes.
        // `capacity` is the 32-bit figure sent in the request, while CK_ULONG may be wider.
        return forward<TRV_RPC_CALL_C_GetSlotList>(make_tuple(Y{tokenPresent}, UlongCapacity{capacity}),
                       make_tuple(OutUlongs{pSlotList, *pulCount, pulCount, capacity}));
    });
}

TRV_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo)
{
    return guarded([&] {
        if (!pInfo)
            return arguments_bad();
        return forward<TRV_RPC_CALL_C_GetSlotInfo>(make_tuple(U{slotID}), make_tuple(OutInfo<CK_SLOT_INFO>{pInfo}));
    });
}

TRV_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    return guarded([&] {
        if (!pInfo)
            return arguments_bad();
        return forward<TRV_RPC_CALL_C_GetTokenInfo>(make_tuple(U{slotID}),
                       make_tuple(OutInfo<CK_TOKEN_INFO>{pInfo}));
    });
}

TRV_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount)
{
    return guarded([&] {
        if (!pulCount)
            return arguments_bad();
        // Mechanism types are CK_ULONGs like slot ids, so the list is handled exactly as in
        // C_GetSlotList, with the count both read and written.
        uint32_t capacity = ulong_capacity(pMechanismList, *pulCount);
        return forward<TRV_RPC_CALL_C_GetMechanismList>(make_tuple(U{slotID}, UlongCapacity{capacity}),
                       make_tuple(OutUlongs{pMechanismList, *pulCount, pulCount, capacity}));
    });
}

CK_RV trv_client::get_mechanism_info(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo,
                                     bool v3)
{
    return guarded([&] {
        if (!pInfo)
            return arguments_bad();
        CK_RV rv = forward<TRV_RPC_CALL_C_GetMechanismInfo>(make_tuple(U{slotID}, U{type}),
                                                            make_tuple(OutInfo<CK_MECHANISM_INFO>{pInfo}));
        // Clears the 3.0 flags and leaves all others: 0x306 (encrypt and decrypt, each also
        // message-based) becomes 0x300. The cast comes before the complement so that the mask is
        // as wide as `flags` and higher bits survive. After a failure `pInfo` is left alone, as
        // its content may not come from the daemon.
        if (rv == CKR_OK && !v3)
            pInfo->flags &= ~(CK_FLAGS)(CKF_MESSAGE_ENCRYPT | CKF_MESSAGE_DECRYPT | CKF_MESSAGE_SIGN |
                                        CKF_MESSAGE_VERIFY | CKF_MULTI_MESSAGE | CKF_FIND_OBJECTS);
        return rv;
    });
}

TRV_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo)
{
    return get_mechanism_info(slotID, type, pInfo, false);
}

TRV_EXPORT CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel)
{
    /* The label is the token's 32-byte, blank-padded field, not a C string. */
    return guarded([&] {
        // The application passes no label length, so a non-null `pLabel` must have 32 readable
        // bytes. A null one gets length 0, which keeps the marshalling from being told to read 32
        // bytes at null.
        return forward<TRV_RPC_CALL_C_InitToken>(make_tuple(U{slotID}, Bytes{pPin, ulPinLen}, Text{pLabel, pLabel ? 32UL : 0UL}));
    });
}

TRV_EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    // A null PIN is not refused here: PKCS#11 uses it for tokens with a protected authentication
    // path, where the PIN is entered on the device. The same holds for C_SetPIN and C_Login.
    return guarded([&] { return forward<TRV_RPC_CALL_C_InitPIN>(make_tuple(U{hSession}, Bytes{pPin, ulPinLen})); });
}

TRV_EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                          CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen)
{
    return guarded([&] {
        return forward<TRV_RPC_CALL_C_SetPIN>(make_tuple(U{hSession}, Bytes{pOldPin, ulOldLen}, Bytes{pNewPin, ulNewLen}));
    });
}

TRV_EXPORT CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE hSession)
{
    // A legacy call, like C_CancelFunction below, for which PKCS#11 prescribes a fixed answer. It
    // is forwarded all the same, so the code comes from the daemon's side.
    return guarded([&] { return forward<TRV_RPC_CALL_C_GetFunctionStatus>(make_tuple(U{hSession})); });
}

TRV_EXPORT CK_RV C_CancelFunction(CK_SESSION_HANDLE hSession)
{
    return guarded([&] { return forward<TRV_RPC_CALL_C_CancelFunction>(make_tuple(U{hSession})); });
}

TRV_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
{
    return guarded([&] {
        if (!pInfo)
            return arguments_bad();
        return forward<TRV_RPC_CALL_C_GetSessionInfo>(make_tuple(U{hSession}),
                       make_tuple(OutInfo<CK_SESSION_INFO>{pInfo}));
    });
}

TRV_EXPORT CK_RV C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                     CK_ULONG_PTR pulOperationStateLen)
{
    return guarded([&] {
        // Buffer and length pointer go to forward_with_output as a pair, because the length is the
        // room offered on the way in and the size of the result on the way out. With a null buffer
        // PKCS#11 asks for the size alone.
        return forward_with_output<TRV_RPC_CALL_C_GetOperationState>(make_tuple(U{hSession}), pOperationState,
                                   pulOperationStateLen);
    });
}

TRV_EXPORT CK_RV C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                     CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey,
                                     CK_OBJECT_HANDLE hAuthenticationKey)
{
    return guarded([&] {
        // Either key handle may be 0 when the saved operation needs no such key, so neither is
        // checked here.
        return forward<TRV_RPC_CALL_C_SetOperationState>(make_tuple(U{hSession}, Bytes{pOperationState, ulOperationStateLen}, U{hEncryptionKey},
                                  U{hAuthenticationKey}));
    });
}

TRV_EXPORT CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    return guarded([&] {
        return forward<TRV_RPC_CALL_C_Login>(make_tuple(U{hSession}, U{userType}, Bytes{pPin, ulPinLen}));
    });
}

TRV_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE hSession)
{
    return guarded([&] { return forward<TRV_RPC_CALL_C_Logout>(make_tuple(U{hSession})); });
}

TRV_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                CK_OBJECT_HANDLE_PTR phObject)
{
    return guarded([&] {
        // Without this test an object could be created whose handle the application never learns,
        // and a token object would outlive the session.
        if (!phObject)
            return arguments_bad();
        return forward<TRV_RPC_CALL_C_CreateObject>(make_tuple(U{hSession}, Template{pTemplate, ulCount}),
                       make_tuple(OutU{phObject}));
    });
}

TRV_EXPORT CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                              CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject)
{
    return guarded([&] {
        if (!phNewObject)
            return arguments_bad();
        return forward<TRV_RPC_CALL_C_CopyObject>(make_tuple(U{hSession}, U{hObject}, Template{pTemplate, ulCount}),
                       make_tuple(OutU{phNewObject}));
    });
}

TRV_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject)
{
    return guarded([&] { return forward<TRV_RPC_CALL_C_DestroyObject>(make_tuple(U{hSession}, U{hObject})); });
}

TRV_EXPORT CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize)
{
    return guarded([&] {
        if (!pulSize)
            return arguments_bad();
        return forward<TRV_RPC_CALL_C_GetObjectSize>(make_tuple(U{hSession}, U{hObject}),
                       make_tuple(OutU{pulSize}));
    });
}

TRV_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                     CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    return guarded([&] { return get_attribute_value(hSession, hObject, pTemplate, ulCount); });
}

TRV_EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                     CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    return guarded([&] {
        return forward<TRV_RPC_CALL_C_SetAttributeValue>(make_tuple(U{hSession}, U{hObject}, Template{pTemplate, ulCount}));
    });
}

TRV_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    return guarded([&] {
        // An empty template is a valid search that matches every object the session can see, so a
        // count of 0 is not treated as an error.
        return forward<TRV_RPC_CALL_C_FindObjectsInit>(make_tuple(U{hSession}, Template{pTemplate, ulCount}));
    });
}

TRV_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                               CK_ULONG_PTR pulObjectCount)
{
    return guarded([&] {
        if (!pulObjectCount)
            return arguments_bad();
        // Unlike in the list calls above, the room arrives by value in `ulMaxObjectCount`.
        // `pulObjectCount` is output only; its old content may be uninitialised and must not be
        // read.
        uint32_t capacity = ulong_capacity(phObject, ulMaxObjectCount);
        return forward<TRV_RPC_CALL_C_FindObjects>(make_tuple(U{hSession}, UlongCapacity{capacity}),
                       make_tuple(OutUlongs{phObject, ulMaxObjectCount, pulObjectCount, capacity}));
    });
}

TRV_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    return guarded([&] { return forward<TRV_RPC_CALL_C_FindObjectsFinal>(make_tuple(U{hSession})); });
}

/* Operations started with a mechanism and a key ("uMu"), or a mechanism
 * alone ("uM"). */
#define TRV_INIT_WITH_KEY(name)                                                                      \
    TRV_EXPORT CK_RV name(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) \
    {                                                                                                \
        return guarded([&] {                                                                         \
            return forward<TRV_RPC_CALL_##name>(make_tuple(U{hSession}, Mech{pMechanism}, U{hKey})); \
        });                                                                                          \
    }

// The name given to the macro becomes both the exported symbol and, pasted after TRV_RPC_CALL_,
// the call id, so a new line here needs a call id of exactly that name. A null mechanism is not
// refused in this file.
TRV_INIT_WITH_KEY(C_EncryptInit)
TRV_INIT_WITH_KEY(C_DecryptInit)
TRV_INIT_WITH_KEY(C_SignInit)
TRV_INIT_WITH_KEY(C_SignRecoverInit)
TRV_INIT_WITH_KEY(C_VerifyInit)
TRV_INIT_WITH_KEY(C_VerifyRecoverInit)

TRV_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism)
{
    // Written out because it is the only start of an operation here that takes a mechanism and no
    // key.
    return guarded([&] { return forward<TRV_RPC_CALL_C_DigestInit>(make_tuple(U{hSession}, Mech{pMechanism})); });
}

/* One input, one output ("uayfy"). */
#define TRV_INPUT_OUTPUT(name)                                                                            \
    TRV_EXPORT CK_RV name(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pIn, CK_ULONG ulInLen, CK_BYTE_PTR pOut, \
                          CK_ULONG_PTR pulOutLen)                                                          \
    {                                                                                                     \
        return guarded([&] {                                                                              \
            return forward_with_output<TRV_RPC_CALL_##name>(make_tuple(U{hSession}, Bytes{pIn, ulInLen}), \
                                       pOut, pulOutLen);                                                  \
        });                                                                                               \
    }

// One-shot and multi-part calls share this shape. C_VerifyRecover belongs here too, since the
// signature is its input and the recovered data its output, while C_Verify has two inputs and is
// written out below. The input is handed over whether or not `pOut` is null, so a size query names
// its data as well.
TRV_INPUT_OUTPUT(C_Encrypt)
TRV_INPUT_OUTPUT(C_EncryptUpdate)
TRV_INPUT_OUTPUT(C_Decrypt)
TRV_INPUT_OUTPUT(C_DecryptUpdate)
TRV_INPUT_OUTPUT(C_Digest)
TRV_INPUT_OUTPUT(C_Sign)
TRV_INPUT_OUTPUT(C_SignRecover)
TRV_INPUT_OUTPUT(C_VerifyRecover)
TRV_INPUT_OUTPUT(C_DigestEncryptUpdate)
TRV_INPUT_OUTPUT(C_DecryptDigestUpdate)
TRV_INPUT_OUTPUT(C_SignEncryptUpdate)
TRV_INPUT_OUTPUT(C_DecryptVerifyUpdate)

/* One output ("ufy"). */
#define TRV_OUTPUT_ONLY(name)                                                                           \
    TRV_EXPORT CK_RV name(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOut, CK_ULONG_PTR pulOutLen)         \
    {                                                                                                   \
        return guarded(                                                                                 \
            [&] { return forward_with_output<TRV_RPC_CALL_##name>(make_tuple(U{hSession}), pOut, pulOutLen); }); \
    }

TRV_OUTPUT_ONLY(C_EncryptFinal)
TRV_OUTPUT_ONLY(C_DecryptFinal)
TRV_OUTPUT_ONLY(C_DigestFinal)
TRV_OUTPUT_ONLY(C_SignFinal)

/* One input, no output ("uay"). */
#define TRV_INPUT_ONLY(name)                                                                            \
    TRV_EXPORT CK_RV name(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pIn, CK_ULONG ulInLen)                \
    {                                                                                                   \
        return guarded([&] { return forward<TRV_RPC_CALL_##name>(make_tuple(U{hSession}, Bytes{pIn, ulInLen})); }); \
    }

TRV_INPUT_ONLY(C_DigestUpdate)
TRV_INPUT_ONLY(C_SignUpdate)
TRV_INPUT_ONLY(C_VerifyUpdate)
TRV_INPUT_ONLY(C_VerifyFinal)
TRV_INPUT_ONLY(C_SeedRandom)

TRV_EXPORT CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey)
{
    // The key is named by its handle only; its value is digested on the daemon's side and does not
    // pass through the application.
    return guarded([&] { return forward<TRV_RPC_CALL_C_DigestKey>(make_tuple(U{hSession}, U{hKey})); });
}

TRV_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                          CK_ULONG ulSignatureLen)
{
    return guarded([&] {
        // Data first, then signature. Both are plain byte arrays, so the compiler would not notice
        // if they changed places. There is no output: the verdict is the return code itself.
        return forward<TRV_RPC_CALL_C_Verify>(make_tuple(U{hSession}, Bytes{pData, ulDataLen}, Bytes{pSignature, ulSignatureLen}));
    });
}

TRV_EXPORT CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                               CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey)
{
    return guarded([&] {
        if (!phKey)
            return arguments_bad();
        return forward<TRV_RPC_CALL_C_GenerateKey>(make_tuple(U{hSession}, Mech{pMechanism}, Template{pTemplate, ulCount}),
                       make_tuple(OutU{phKey}));
    });
}

TRV_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                   CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                                   CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                                   CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey)
{
    return guarded([&] {
        // Both pointers are tested before the call, as a pair generated with room for only one
        // handle would leave the other key out of reach.
        if (!phPublicKey || !phPrivateKey)
            return arguments_bad();
        // The handles are received into locals, which are uninitialised until the call succeeds
        // and must not be read otherwise.
        CK_OBJECT_HANDLE pub, priv;
        CK_RV rv = forward<TRV_RPC_CALL_C_GenerateKeyPair>(make_tuple(U{hSession}, Mech{pMechanism},
                                      Template{pPublicKeyTemplate, ulPublicKeyAttributeCount},
                                      Template{pPrivateKeyTemplate, ulPrivateKeyAttributeCount}),
                           make_tuple(OutU{&pub}, OutU{&priv}));
        // The application's two variables are set together or not at all. Storing straight through
        // its pointers could leave the first one changed when reading the second handle from the
        // answer fails.
        if (rv == CKR_OK) {
            *phPublicKey = pub;
            *phPrivateKey = priv;
        }
        return rv;
    });
}

TRV_EXPORT CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                           CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen)
{
    return guarded([&] {
        // The wrapping key comes before the key to be wrapped, as in the C signature. Both handles
        // are CK_ULONGs, so exchanging them would compile and ask for the wrong key to be wrapped.
        return forward_with_output<TRV_RPC_CALL_C_WrapKey>(make_tuple(U{hSession}, Mech{pMechanism}, U{hWrappingKey}, U{hKey}), pWrappedKey,
                                   pulWrappedKeyLen);
    });
}

TRV_EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                             CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen,
                             CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    return guarded([&] {
        if (!phKey)
            return arguments_bad();
        // The fields mix one byte array and one template between handles; their order is the
        // request's layout and has to match what the daemon reads for this call.
        return forward<TRV_RPC_CALL_C_UnwrapKey>(make_tuple(U{hSession}, Mech{pMechanism}, U{hUnwrappingKey},
                                  Bytes{pWrappedKey, ulWrappedKeyLen}, Template{pTemplate, ulAttributeCount}),
                       make_tuple(OutU{phKey}));
    });
}

TRV_EXPORT CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,
                             CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey)
{
    return guarded([&] {
        if (!phKey)
            return arguments_bad();
        return forward<TRV_RPC_CALL_C_DeriveKey>(make_tuple(U{hSession}, Mech{pMechanism}, U{hBaseKey}, Template{pTemplate, ulAttributeCount}),
                       make_tuple(OutU{phKey}));
    });
}

TRV_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen)
{
    // The whole loop over the pieces runs inside one guarded call, so a long request is a single
    // entry into the module, although it may take several exchanges with the daemon.
    return guarded([&] { return generate_random(hSession, pRandomData, ulRandomLen); });
}
