/*
 * The PKCS #11 3.0 definitions this project uses, for system headers that
 * stop at 2.40 (p11-kit 0.24, Debian 12's, has none of them).
 *
 * Written from the OASIS PKCS #11 3.0 standard's definitions: the interface
 * record, the 3.0 function list (the 2.40 list followed by the 3.0 entries,
 * in the standard's order), the message-based functions and their
 * parameter records, HKDF's and EdDSA's parameters.  Every group is
 * declared only when the system header lacks it (tested on one of its
 * macros), and the records' sizes and offsets are checked below against
 * the standard's layout, so a module built with any 3.0 header agrees with
 * this one byte for byte.
 *
 * Included through trv-pkcs11.h, never on its own.
 */
#ifndef TRV_PKCS11_V3_H
#define TRV_PKCS11_V3_H

/* ------------------------------------------------------ 3.0 definitions */

#ifndef CKF_INTERFACE_FORK_SAFE
#ifndef CKM_AES_CCM
#define CKM_AES_CCM 0x1088UL
#endif
/* Of 2.40 already, yet missing from p11-kit's header as all of 3.0 is. */
typedef struct CK_CCM_PARAMS {
    // A number of its own, not the length of any buffer in this structure, so the flattened form
    // carries it as a separate field.
    CK_ULONG ulDataLen;
    CK_BYTE_PTR pNonce;
    CK_ULONG ulNonceLen;
    CK_BYTE_PTR pAAD;
    CK_ULONG ulAADLen;
    // In bytes, unlike the tag length of the GCM structures, which is in bits.
    CK_ULONG ulMACLen;
} CK_CCM_PARAMS;

// This is the macro the whole group is tested on. Defining it inside the group lets later code
// test for the 3.0 definitions the same way whichever header supplied them.
#define CKF_INTERFACE_FORK_SAFE 0x00000001UL
// Has the same value as the flag above without conflict: that one belongs in CK_INTERFACE's
// `flags`, this one in the `flags` argument of C_EncryptMessageNext and C_DecryptMessageNext.
#define CKF_END_OF_MESSAGE 0x00000001UL

// Each of these is a single bit, so they can be combined: message encryption and decryption
// together are 0x2 | 0x4 = 0x6.
#define CKF_MESSAGE_ENCRYPT 0x00000002UL
#define CKF_MESSAGE_DECRYPT 0x00000004UL
#define CKF_MESSAGE_SIGN 0x00000008UL
#define CKF_MESSAGE_VERIFY 0x00000010UL
#define CKF_MULTI_MESSAGE 0x00000020UL
#define CKF_FIND_OBJECTS 0x00000040UL

#define CKR_TOKEN_RESOURCE_EXCEEDED 0x00000201UL
#define CKR_OPERATION_CANCEL_FAILED 0x00000202UL

#ifndef CKM_EDDSA
// Tested on its own because a header without the 3.0 interfaces may still define it, and a second
// definition spelled differently would be diagnosed.
#define CKM_EDDSA 0x00001057UL
#endif
#define CKM_SALSA20 0x00004020UL
// Shares CK_SALSA20_CHACHA20_POLY1305_MSG_PARAMS with CKM_SALSA20_POLY1305; the two have identical
// rows in message_layouts.
#define CKM_CHACHA20_POLY1305 0x00004021UL
#define CKM_SALSA20_POLY1305 0x00004022UL
// This and CKM_HKDF_DATA take CK_HKDF_PARAMS and are flattened by identical rows in mech_layouts.
// CKM_HKDF_KEY_GEN has no row there.
#define CKM_HKDF_DERIVE 0x0000402aUL
#define CKM_HKDF_DATA 0x0000402bUL
#define CKM_HKDF_KEY_GEN 0x0000402cUL

// Values for ulSaltType in CK_HKDF_PARAMS. They say where the salt comes from: none, the bytes at
// pSalt, or the key hSaltKey.
#define CKF_HKDF_SALT_NULL 0x00000001UL
#define CKF_HKDF_SALT_DATA 0x00000002UL
#define CKF_HKDF_SALT_KEY 0x00000004UL

// An integer type as wide as CK_ULONG, not an enum: the message structures give it a full CK_ULONG
// slot, and flatten reads it as a CK_ULONG. A narrower type would make that read take in padding.
typedef CK_ULONG CK_GENERATOR_FUNCTION;
#define CKG_NO_GENERATE 0x00000000UL
#define CKG_GENERATE 0x00000001UL
#define CKG_GENERATE_COUNTER 0x00000002UL
#define CKG_GENERATE_RANDOM 0x00000003UL

typedef struct CK_INTERFACE {
    CK_CHAR *pInterfaceName;
    // Untyped because the list may be of either version. Both list types start with a CK_VERSION,
    // so the version can be read before the layout is known.
    CK_VOID_PTR pFunctionList;
    CK_FLAGS flags;
} CK_INTERFACE;
typedef CK_INTERFACE *CK_INTERFACE_PTR;
// C_GetInterface returns its answer through this type: it hands out a pointer to a record rather
// than filling in one of the caller's.
typedef CK_INTERFACE_PTR *CK_INTERFACE_PTR_PTR;

// Mixes units: ulIvLen counts bytes, ulIvFixedBits and ulTagBits count bits. A 12-byte IV has
// ulIvLen 12, while a 16-byte tag has ulTagBits 128.
typedef struct CK_GCM_MESSAGE_PARAMS {
    CK_BYTE_PTR pIv;
    CK_ULONG ulIvLen;
    CK_ULONG ulIvFixedBits;
    // Unless this is CKG_NO_GENERATE the module may write the IV, which is why pIv travels both
    // ways.
    CK_GENERATOR_FUNCTION ivGenerator;
    CK_BYTE_PTR pTag;
    CK_ULONG ulTagBits;
} CK_GCM_MESSAGE_PARAMS;

// The counterpart for CCM. ulMACLen is in bytes here, so its row in message_layouts takes the
// length as it stands, where GCM's tag needs rounding from bits.
typedef struct CK_CCM_MESSAGE_PARAMS {
    CK_ULONG ulDataLen;
    CK_BYTE_PTR pNonce;
    CK_ULONG ulNonceLen;
    CK_ULONG ulNonceFixedBits;
    CK_GENERATOR_FUNCTION nonceGenerator;
    CK_BYTE_PTR pMAC;
    CK_ULONG ulMACLen;
} CK_CCM_MESSAGE_PARAMS;

typedef struct CK_SALSA20_CHACHA20_POLY1305_MSG_PARAMS {
    CK_BYTE_PTR pNonce;
    CK_ULONG ulNonceLen;
    // Has no length member. The 16 in the rows of message_layouts is what bounds this buffer when
    // it is copied.
    CK_BYTE_PTR pTag;
} CK_SALSA20_CHACHA20_POLY1305_MSG_PARAMS;

// The two one-byte members share the first slot and padding fills the rest, so with an 8-byte
// CK_ULONG prfHashMechanism lies at offset 8 and the whole takes 64 bytes.
typedef struct CK_HKDF_PARAMS {
    CK_BBOOL bExtract;
    CK_BBOOL bExpand;
    CK_MECHANISM_TYPE prfHashMechanism;
    CK_ULONG ulSaltType;
    CK_BYTE_PTR pSalt;
    CK_ULONG ulSaltLen;
    // An object handle, not a pointer, so it can be flattened as a plain number.
    CK_OBJECT_HANDLE hSaltKey;
    CK_BYTE_PTR pInfo;
    CK_ULONG ulInfoLen;
} CK_HKDF_PARAMS;

// The length stands before its pointer here, the reverse of the other pointer-and-length pairs in
// this group. Code that fills the structure by position has to heed that; the row in mech_layouts
// goes by member names.
typedef struct CK_EDDSA_PARAMS {
    CK_BBOOL phFlag;
    CK_ULONG ulContextDataLen;
    CK_BYTE_PTR pContextData;
} CK_EDDSA_PARAMS;

/* The functions 3.0 adds, each with the pointer type of its entry. */
#define TRV_PKCS11_V3_DECLARE(name, args) \
    typedef CK_RV (*CK_##name) args;      \
    extern "C" CK_RV name args

// Each use makes two declarations: the pointer type, here CK_C_GetInterfaceList, which the
// function list below needs, and the extern "C" prototype. The parameter list is in parentheses of
// its own so that its commas do not split it into several macro arguments.
TRV_PKCS11_V3_DECLARE(C_GetInterfaceList, (CK_INTERFACE_PTR pInterfacesList, CK_ULONG_PTR pulCount));
TRV_PKCS11_V3_DECLARE(C_GetInterface, (CK_UTF8CHAR_PTR pInterfaceName, CK_VERSION_PTR pVersion,
                                       CK_INTERFACE_PTR_PTR ppInterface, CK_FLAGS flags));
TRV_PKCS11_V3_DECLARE(C_LoginUser, (CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                                    CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pUsername, CK_ULONG ulUsernameLen));
TRV_PKCS11_V3_DECLARE(C_SessionCancel, (CK_SESSION_HANDLE hSession, CK_FLAGS flags));
// Starts an operation that covers many messages under one key and mechanism. Messages follow,
// whole through C_EncryptMessage or in parts through Begin and Next, until C_MessageEncryptFinal.
// The decrypt, sign and verify groups follow the same pattern.
TRV_PKCS11_V3_DECLARE(C_MessageEncryptInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                             CK_OBJECT_HANDLE hKey));
// `pParameter` is the structure for this one message, and its type follows from the mechanism
// given to C_MessageEncryptInit, which is not passed again. A caller that flattens it must
// therefore remember that mechanism. Associated data is an argument of its own, which is why the
// message structures have no member for it.
TRV_PKCS11_V3_DECLARE(C_EncryptMessage, (CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter,
                                         CK_ULONG ulParameterLen, CK_BYTE_PTR pAssociatedData,
                                         CK_ULONG ulAssociatedDataLen, CK_BYTE_PTR pPlaintext,
                                         CK_ULONG ulPlaintextLen, CK_BYTE_PTR pCiphertext,
                                         CK_ULONG_PTR pulCiphertextLen));
TRV_PKCS11_V3_DECLARE(C_EncryptMessageBegin, (CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter,
                                              CK_ULONG ulParameterLen, CK_BYTE_PTR pAssociatedData,
                                              CK_ULONG ulAssociatedDataLen));
// CKF_END_OF_MESSAGE in `flags` marks the last part of a message. It ends that message, not the
// operation.
TRV_PKCS11_V3_DECLARE(C_EncryptMessageNext, (CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter,
                                             CK_ULONG ulParameterLen, CK_BYTE_PTR pPlaintextPart,
                                             CK_ULONG ulPlaintextPartLen, CK_BYTE_PTR pCiphertextPart,
                                             CK_ULONG_PTR pulCiphertextPartLen, CK_FLAGS flags));
TRV_PKCS11_V3_DECLARE(C_MessageEncryptFinal, (CK_SESSION_HANDLE hSession));
TRV_PKCS11_V3_DECLARE(C_MessageDecryptInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                             CK_OBJECT_HANDLE hKey));
TRV_PKCS11_V3_DECLARE(C_DecryptMessage, (CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter,
                                         CK_ULONG ulParameterLen, CK_BYTE_PTR pAssociatedData,
                                         CK_ULONG ulAssociatedDataLen, CK_BYTE_PTR pCiphertext,
                                         CK_ULONG ulCiphertextLen, CK_BYTE_PTR pPlaintext,
                                         CK_ULONG_PTR pulPlaintextLen));
TRV_PKCS11_V3_DECLARE(C_DecryptMessageBegin, (CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter,
                                              CK_ULONG ulParameterLen, CK_BYTE_PTR pAssociatedData,
                                              CK_ULONG ulAssociatedDataLen));
TRV_PKCS11_V3_DECLARE(C_DecryptMessageNext, (CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter,
                                             CK_ULONG ulParameterLen, CK_BYTE_PTR pCiphertextPart,
                                             CK_ULONG ulCiphertextPartLen, CK_BYTE_PTR pPlaintextPart,
                                             CK_ULONG_PTR pulPlaintextPartLen, CK_FLAGS flags));
TRV_PKCS11_V3_DECLARE(C_MessageDecryptFinal, (CK_SESSION_HANDLE hSession));
TRV_PKCS11_V3_DECLARE(C_MessageSignInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                          CK_OBJECT_HANDLE hKey));
TRV_PKCS11_V3_DECLARE(C_SignMessage, (CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter, CK_ULONG ulParameterLen,
                                      CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                                      CK_ULONG_PTR pulSignatureLen));
TRV_PKCS11_V3_DECLARE(C_SignMessageBegin, (CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter,
                                           CK_ULONG ulParameterLen));
// Has no `flags` argument, unlike C_EncryptMessageNext, so the last part is told by the signature
// arguments.
TRV_PKCS11_V3_DECLARE(C_SignMessageNext, (CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter,
                                          CK_ULONG ulParameterLen, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                          CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen));
TRV_PKCS11_V3_DECLARE(C_MessageSignFinal, (CK_SESSION_HANDLE hSession));
TRV_PKCS11_V3_DECLARE(C_MessageVerifyInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                            CK_OBJECT_HANDLE hKey));
// The signature is input here, so its length is passed by value; C_SignMessage takes a pointer
// because it reports the length back.
TRV_PKCS11_V3_DECLARE(C_VerifyMessage, (CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter,
                                        CK_ULONG ulParameterLen, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                        CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen));
TRV_PKCS11_V3_DECLARE(C_VerifyMessageBegin, (CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter,
                                             CK_ULONG ulParameterLen));
TRV_PKCS11_V3_DECLARE(C_VerifyMessageNext, (CK_SESSION_HANDLE hSession, CK_VOID_PTR pParameter,
                                            CK_ULONG ulParameterLen, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                            CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen));
TRV_PKCS11_V3_DECLARE(C_MessageVerifyFinal, (CK_SESSION_HANDLE hSession));
#undef TRV_PKCS11_V3_DECLARE

/* The 2.40 list's members first, in its order, then the 3.0 entries. */
typedef struct CK_FUNCTION_LIST_3_0 {
    // Comes first in both list types, so it can be read before it is known which one a pointer
    // refers to. Padding fills the rest of its slot, and the first function pointer starts one
    // pointer width in.
    CK_VERSION version;
    // From here the order is the binary interface: callers reach a function by its offset alone,
    // so members must not be moved, dropped or inserted. The n-th entry lies at n times the
    // pointer width.
    CK_C_Initialize C_Initialize;
    CK_C_Finalize C_Finalize;
    CK_C_GetInfo C_GetInfo;
    CK_C_GetFunctionList C_GetFunctionList;
    CK_C_GetSlotList C_GetSlotList;
    CK_C_GetSlotInfo C_GetSlotInfo;
    CK_C_GetTokenInfo C_GetTokenInfo;
    CK_C_GetMechanismList C_GetMechanismList;
    CK_C_GetMechanismInfo C_GetMechanismInfo;
    CK_C_InitToken C_InitToken;
    CK_C_InitPIN C_InitPIN;
    CK_C_SetPIN C_SetPIN;
    CK_C_OpenSession C_OpenSession;
    CK_C_CloseSession C_CloseSession;
    CK_C_CloseAllSessions C_CloseAllSessions;
    CK_C_GetSessionInfo C_GetSessionInfo;
    CK_C_GetOperationState C_GetOperationState;
    CK_C_SetOperationState C_SetOperationState;
    CK_C_Login C_Login;
    CK_C_Logout C_Logout;
    CK_C_CreateObject C_CreateObject;
    CK_C_CopyObject C_CopyObject;
    CK_C_DestroyObject C_DestroyObject;
    CK_C_GetObjectSize C_GetObjectSize;
    CK_C_GetAttributeValue C_GetAttributeValue;
    CK_C_SetAttributeValue C_SetAttributeValue;
    CK_C_FindObjectsInit C_FindObjectsInit;
    CK_C_FindObjects C_FindObjects;
    CK_C_FindObjectsFinal C_FindObjectsFinal;
    CK_C_EncryptInit C_EncryptInit;
    CK_C_Encrypt C_Encrypt;
    CK_C_EncryptUpdate C_EncryptUpdate;
    CK_C_EncryptFinal C_EncryptFinal;
    CK_C_DecryptInit C_DecryptInit;
    CK_C_Decrypt C_Decrypt;
    CK_C_DecryptUpdate C_DecryptUpdate;
    CK_C_DecryptFinal C_DecryptFinal;
    CK_C_DigestInit C_DigestInit;
    CK_C_Digest C_Digest;
    CK_C_DigestUpdate C_DigestUpdate;
    CK_C_DigestKey C_DigestKey;
    CK_C_DigestFinal C_DigestFinal;
    CK_C_SignInit C_SignInit;
    CK_C_Sign C_Sign;
    CK_C_SignUpdate C_SignUpdate;
    CK_C_SignFinal C_SignFinal;
    CK_C_SignRecoverInit C_SignRecoverInit;
    CK_C_SignRecover C_SignRecover;
    CK_C_VerifyInit C_VerifyInit;
    CK_C_Verify C_Verify;
    CK_C_VerifyUpdate C_VerifyUpdate;
    CK_C_VerifyFinal C_VerifyFinal;
    CK_C_VerifyRecoverInit C_VerifyRecoverInit;
    CK_C_VerifyRecover C_VerifyRecover;
    CK_C_DigestEncryptUpdate C_DigestEncryptUpdate;
    CK_C_DecryptDigestUpdate C_DecryptDigestUpdate;
    CK_C_SignEncryptUpdate C_SignEncryptUpdate;
    CK_C_DecryptVerifyUpdate C_DecryptVerifyUpdate;
    CK_C_GenerateKey C_GenerateKey;
    CK_C_GenerateKeyPair C_GenerateKeyPair;
    CK_C_WrapKey C_WrapKey;
    CK_C_UnwrapKey C_UnwrapKey;
    CK_C_DeriveKey C_DeriveKey;
    CK_C_SeedRandom C_SeedRandom;
    CK_C_GenerateRandom C_GenerateRandom;
    CK_C_GetFunctionStatus C_GetFunctionStatus;
    CK_C_CancelFunction C_CancelFunction;
    CK_C_WaitForSlotEvent C_WaitForSlotEvent;
    // The first entry beyond the 2.40 list. In a 2.x list the memory ends right before this
    // offset, so the entries from here on may be read just when the version's major number is 3 or
    // more.
    CK_C_GetInterfaceList C_GetInterfaceList;
    CK_C_GetInterface C_GetInterface;
    CK_C_LoginUser C_LoginUser;
    CK_C_SessionCancel C_SessionCancel;
    // Four groups of five begin here, for encryption, decryption, signing and verification. That
    // gives the steps of 5 in the offsets checked below: 73, 78, 83 and 88.
    CK_C_MessageEncryptInit C_MessageEncryptInit;
    CK_C_EncryptMessage C_EncryptMessage;
    CK_C_EncryptMessageBegin C_EncryptMessageBegin;
    CK_C_EncryptMessageNext C_EncryptMessageNext;
    CK_C_MessageEncryptFinal C_MessageEncryptFinal;
    CK_C_MessageDecryptInit C_MessageDecryptInit;
    CK_C_DecryptMessage C_DecryptMessage;
    CK_C_DecryptMessageBegin C_DecryptMessageBegin;
    CK_C_DecryptMessageNext C_DecryptMessageNext;
    CK_C_MessageDecryptFinal C_MessageDecryptFinal;
    CK_C_MessageSignInit C_MessageSignInit;
    CK_C_SignMessage C_SignMessage;
    CK_C_SignMessageBegin C_SignMessageBegin;
    CK_C_SignMessageNext C_SignMessageNext;
    CK_C_MessageSignFinal C_MessageSignFinal;
    CK_C_MessageVerifyInit C_MessageVerifyInit;
    CK_C_VerifyMessage C_VerifyMessage;
    CK_C_VerifyMessageBegin C_VerifyMessageBegin;
    CK_C_VerifyMessageNext C_VerifyMessageNext;
    CK_C_MessageVerifyFinal C_MessageVerifyFinal;
} CK_FUNCTION_LIST_3_0;
typedef CK_FUNCTION_LIST_3_0 *CK_FUNCTION_LIST_3_0_PTR;
typedef CK_FUNCTION_LIST_3_0_PTR *CK_FUNCTION_LIST_3_0_PTR_PTR;
#endif /* CKF_INTERFACE_FORK_SAFE */

/* --------------------------------------------------- the standard's ABI */

/* Every record as the standard lays it out: CK_ULONG and pointers at
 * their natural alignment, CK_BBOOL one byte. */
#define TRV_AT(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "." #field)
namespace trv_pkcs11_abi {
// The unit for the checks below: 8 on a 64-bit Unix host, 4 on a 32-bit one.
constexpr size_t W = sizeof(CK_ULONG);
// The multiples of W below count pointers and CK_ULONGs alike, which works just when both are
// equally wide. A platform with 8-byte pointers and a 4-byte CK_ULONG stops the build here.
static_assert(sizeof(void *) == W, "pointers and CK_ULONG have one width");
// These checks also run on the system header's own definitions when the group above was skipped.
// The size alone would not notice two members of equal width changing places, so offsets are
// checked as well.
static_assert(sizeof(CK_INTERFACE) == 3 * W, "CK_INTERFACE");
TRV_AT(CK_INTERFACE, pFunctionList, W);
TRV_AT(CK_INTERFACE, flags, 2 * W);
static_assert(sizeof(CK_GCM_MESSAGE_PARAMS) == 6 * W, "CK_GCM_MESSAGE_PARAMS");
TRV_AT(CK_GCM_MESSAGE_PARAMS, ulIvLen, W);
TRV_AT(CK_GCM_MESSAGE_PARAMS, ulIvFixedBits, 2 * W);
TRV_AT(CK_GCM_MESSAGE_PARAMS, ivGenerator, 3 * W);
TRV_AT(CK_GCM_MESSAGE_PARAMS, pTag, 4 * W);
TRV_AT(CK_GCM_MESSAGE_PARAMS, ulTagBits, 5 * W);
static_assert(sizeof(CK_CCM_MESSAGE_PARAMS) == 7 * W, "CK_CCM_MESSAGE_PARAMS");
TRV_AT(CK_CCM_MESSAGE_PARAMS, pNonce, W);
TRV_AT(CK_CCM_MESSAGE_PARAMS, ulNonceLen, 2 * W);
TRV_AT(CK_CCM_MESSAGE_PARAMS, ulNonceFixedBits, 3 * W);
TRV_AT(CK_CCM_MESSAGE_PARAMS, nonceGenerator, 4 * W);
TRV_AT(CK_CCM_MESSAGE_PARAMS, pMAC, 5 * W);
TRV_AT(CK_CCM_MESSAGE_PARAMS, ulMACLen, 6 * W);
static_assert(sizeof(CK_SALSA20_CHACHA20_POLY1305_MSG_PARAMS) == 3 * W, "CK_SALSA20_CHACHA20_POLY1305_MSG_PARAMS");
TRV_AT(CK_SALSA20_CHACHA20_POLY1305_MSG_PARAMS, ulNonceLen, W);
TRV_AT(CK_SALSA20_CHACHA20_POLY1305_MSG_PARAMS, pTag, 2 * W);
static_assert(sizeof(CK_HKDF_PARAMS) == 8 * W, "CK_HKDF_PARAMS");
// Holds just when CK_BBOOL is one byte, which flatten relies on too when it sends such a member as
// a single byte.
TRV_AT(CK_HKDF_PARAMS, bExpand, 1);
TRV_AT(CK_HKDF_PARAMS, prfHashMechanism, W);
TRV_AT(CK_HKDF_PARAMS, ulSaltType, 2 * W);
TRV_AT(CK_HKDF_PARAMS, pSalt, 3 * W);
TRV_AT(CK_HKDF_PARAMS, ulSaltLen, 4 * W);
TRV_AT(CK_HKDF_PARAMS, hSaltKey, 5 * W);
TRV_AT(CK_HKDF_PARAMS, pInfo, 6 * W);
TRV_AT(CK_HKDF_PARAMS, ulInfoLen, 7 * W);
static_assert(sizeof(CK_EDDSA_PARAMS) == 3 * W, "CK_EDDSA_PARAMS");
TRV_AT(CK_EDDSA_PARAMS, ulContextDataLen, W);
TRV_AT(CK_EDDSA_PARAMS, pContextData, 2 * W);
static_assert(sizeof(CK_CCM_PARAMS) == 6 * W, "CK_CCM_PARAMS");
TRV_AT(CK_CCM_PARAMS, ulMACLen, 5 * W);

/* The 3.0 list begins with the 2.40 list, entry for entry: one pointer
 * that is either works as the 2.40 list. */
TRV_AT(CK_FUNCTION_LIST_3_0, C_Initialize, W);
// The version's slot and 67 functions come before it, so with W = 8 it lies at byte 544.
TRV_AT(CK_FUNCTION_LIST_3_0, C_WaitForSlotEvent, 68 * W);
TRV_AT(CK_FUNCTION_LIST_3_0, C_GetInterfaceList, 69 * W);
TRV_AT(CK_FUNCTION_LIST_3_0, C_LoginUser, 71 * W);
TRV_AT(CK_FUNCTION_LIST_3_0, C_MessageEncryptInit, 73 * W);
TRV_AT(CK_FUNCTION_LIST_3_0, C_MessageDecryptInit, 78 * W);
TRV_AT(CK_FUNCTION_LIST_3_0, C_MessageSignInit, 83 * W);
TRV_AT(CK_FUNCTION_LIST_3_0, C_MessageVerifyInit, 88 * W);
// One slot for the version and 92 functions: the 68 of the 2.40 list and 24 new ones.
static_assert(sizeof(CK_FUNCTION_LIST_3_0) == 93 * W, "CK_FUNCTION_LIST_3_0");
// The same 69 slots as the offset of C_GetInterfaceList above, so the new entries begin exactly
// where the 2.40 list ends.
static_assert(sizeof(CK_FUNCTION_LIST) == 69 * W, "CK_FUNCTION_LIST");
// The semicolon is part of the macro, so its uses below have none.
#define TRV_SAME_ENTRY(name) \
    static_assert(offsetof(CK_FUNCTION_LIST, name) == offsetof(CK_FUNCTION_LIST_3_0, name), #name);
// The entries checked are spread from the first to the last of the 2.40 list. A member added or
// lost in front of one of them shifts its offset and stops the build.
TRV_SAME_ENTRY(C_Initialize)
TRV_SAME_ENTRY(C_GetFunctionList)
TRV_SAME_ENTRY(C_EncryptFinal)
TRV_SAME_ENTRY(C_GenerateRandom)
TRV_SAME_ENTRY(C_GetFunctionStatus)
TRV_SAME_ENTRY(C_CancelFunction)
TRV_SAME_ENTRY(C_WaitForSlotEvent)
#undef TRV_SAME_ENTRY
} // namespace trv_pkcs11_abi
#undef TRV_AT

/* The interface name 3.0 modules export their lists under. */
#define TRV_PKCS11_INTERFACE_NAME "PKCS 11"

/* The 3.0 list that `list` is, when its version says so; null for a 2.x
 * list.  Whoever hands a list on keeps its version true to its layout. */
inline CK_FUNCTION_LIST_3_0 *trv_function_list_v3(CK_FUNCTION_LIST *list)
{
    // Reading the major number through the 2.40 type works for either list because the version
    // comes first in both. A list of version 3.0 or 3.1 is returned as the same memory under the
    // longer type, with no copy, so it lives as long as `list`; version 2.40 and a null `list`
    // give null. Casting without this test could read entries past the end of a 2.x list.
    return list && list->version.major >= 3 ? reinterpret_cast<CK_FUNCTION_LIST_3_0 *>(list) : nullptr;
}

#endif /* TRV_PKCS11_V3_H */
