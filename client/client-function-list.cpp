/*
 * The module's identity: its function list, version 2.40 with every entry
 * set and handed out before C_Initialize as PKCS #11 loaders expect, and
 * the library information C_GetInfo reports.
 */
#include "client-entry.h"

namespace {

CK_FUNCTION_LIST make_function_list()
{
    CK_FUNCTION_LIST list;
    memset(&list, 0, sizeof(list));
    list.version.major = 2;
    list.version.minor = 40;
#define TRV_ENTRY(name) list.name = name;
    TRV_ENTRY(C_Initialize)
    TRV_ENTRY(C_Finalize)
    TRV_ENTRY(C_GetInfo)
    TRV_ENTRY(C_GetFunctionList)
    TRV_ENTRY(C_GetSlotList)
    TRV_ENTRY(C_GetSlotInfo)
    TRV_ENTRY(C_GetTokenInfo)
    TRV_ENTRY(C_GetMechanismList)
    TRV_ENTRY(C_GetMechanismInfo)
    TRV_ENTRY(C_InitToken)
    TRV_ENTRY(C_InitPIN)
    TRV_ENTRY(C_SetPIN)
    TRV_ENTRY(C_OpenSession)
    TRV_ENTRY(C_CloseSession)
    TRV_ENTRY(C_CloseAllSessions)
    TRV_ENTRY(C_GetSessionInfo)
    TRV_ENTRY(C_GetOperationState)
    TRV_ENTRY(C_SetOperationState)
    TRV_ENTRY(C_Login)
    TRV_ENTRY(C_Logout)
    TRV_ENTRY(C_CreateObject)
    TRV_ENTRY(C_CopyObject)
    TRV_ENTRY(C_DestroyObject)
    TRV_ENTRY(C_GetObjectSize)
    TRV_ENTRY(C_GetAttributeValue)
    TRV_ENTRY(C_SetAttributeValue)
    TRV_ENTRY(C_FindObjectsInit)
    TRV_ENTRY(C_FindObjects)
    TRV_ENTRY(C_FindObjectsFinal)
    TRV_ENTRY(C_EncryptInit)
    TRV_ENTRY(C_Encrypt)
    TRV_ENTRY(C_EncryptUpdate)
    TRV_ENTRY(C_EncryptFinal)
    TRV_ENTRY(C_DecryptInit)
    TRV_ENTRY(C_Decrypt)
    TRV_ENTRY(C_DecryptUpdate)
    TRV_ENTRY(C_DecryptFinal)
    TRV_ENTRY(C_DigestInit)
    TRV_ENTRY(C_Digest)
    TRV_ENTRY(C_DigestUpdate)
    TRV_ENTRY(C_DigestKey)
    TRV_ENTRY(C_DigestFinal)
    TRV_ENTRY(C_SignInit)
    TRV_ENTRY(C_Sign)
    TRV_ENTRY(C_SignUpdate)
    TRV_ENTRY(C_SignFinal)
    TRV_ENTRY(C_SignRecoverInit)
    TRV_ENTRY(C_SignRecover)
    TRV_ENTRY(C_VerifyInit)
    TRV_ENTRY(C_Verify)
    TRV_ENTRY(C_VerifyUpdate)
    TRV_ENTRY(C_VerifyFinal)
    TRV_ENTRY(C_VerifyRecoverInit)
    TRV_ENTRY(C_VerifyRecover)
    TRV_ENTRY(C_DigestEncryptUpdate)
    TRV_ENTRY(C_DecryptDigestUpdate)
    TRV_ENTRY(C_SignEncryptUpdate)
    TRV_ENTRY(C_DecryptVerifyUpdate)
    TRV_ENTRY(C_GenerateKey)
    TRV_ENTRY(C_GenerateKeyPair)
    TRV_ENTRY(C_WrapKey)
    TRV_ENTRY(C_UnwrapKey)
    TRV_ENTRY(C_DeriveKey)
    TRV_ENTRY(C_SeedRandom)
    TRV_ENTRY(C_GenerateRandom)
    TRV_ENTRY(C_GetFunctionStatus)
    TRV_ENTRY(C_CancelFunction)
    TRV_ENTRY(C_WaitForSlotEvent)
#undef TRV_ENTRY
    return list;
}

CK_FUNCTION_LIST function_list = make_function_list();

} // namespace

TRV_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
{
    if (!ppFunctionList)
        return CKR_ARGUMENTS_BAD;
    *ppFunctionList = &function_list;
    return CKR_OK;
}

/*
 * The library information is the client's own, not the served module's:
 * software that loads several modules tells them apart by it (GnuTLS skips
 * a module whose CK_INFO equals one it already has), and the client is a
 * library of its own beside the served module on the same host.  The slot,
 * token and mechanism information stay the served module's, unchanged.
 */
void trv_client::own_library_info(CK_INFO *info)
{
    auto pad = [](CK_UTF8CHAR *field, size_t size, const char *text) {
        memset(field, ' ', size);
        memcpy(field, text, strnlen(text, size));
    };
    info->cryptokiVersion = function_list.version;
    pad(info->manufacturerID, sizeof(info->manufacturerID), "trv-rpc");
    pad(info->libraryDescription, sizeof(info->libraryDescription), "trv-rpc client");
    info->libraryVersion.major = TRV_VERSION_MAJOR;
    info->libraryVersion.minor = TRV_VERSION_MINOR;
}
