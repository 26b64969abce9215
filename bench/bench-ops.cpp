/*
 * Runs single PKCS #11 operations through a module's function list and hands back a CK_RV, turning
 * a result of the wrong length or count into kWrongOutput where one is tested. A table ties names
 * to functions, and callers reach it through all_operations or find_operation. The functions share
 * the OpContext they are given: input is only read, while output, found and iv are overwritten, so
 * a context serves one thread at a time.
 */
#include "bench-ops.h"

namespace trv_bench {

namespace {

CK_RV session_info(OpContext &c)
{
    CK_SESSION_INFO info;
    return c.f->C_GetSessionInfo(c.session, &info);
}

CK_RV random_32(OpContext &c)
{
    return c.f->C_GenerateRandom(c.session, c.output.data(), kRandomBytes);
}

CK_RV sha256(OpContext &c, CK_ULONG len)
{
    CK_MECHANISM mech = {CKM_SHA256, nullptr, 0};
    CK_RV rv = c.f->C_DigestInit(c.session, &mech);
    if (rv != CKR_OK)
        return rv;
    // Capacity of the buffer on entry, length of the digest on return, so it is set afresh for
    // each call.
    CK_ULONG out_len = c.output.size();
    rv = c.f->C_Digest(c.session, c.input.data(), len, c.output.data(), &out_len);
    if (rv == CKR_OK && out_len != 32)
        return kWrongOutput;
    return rv;
}

CK_RV digest_4k(OpContext &c)
{
    return sha256(c, kSmallData);
}

CK_RV digest_1m(OpContext &c)
{
    return sha256(c, kLargeData);
}

// `expected` is the signature size in bytes: 64 for P-256, where r and s take 32 each, and 256 for
// RSA-2048, the size of its modulus.
CK_RV sign(OpContext &c, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, CK_ULONG expected)
{
    CK_MECHANISM mech = {type, nullptr, 0};
    CK_RV rv = c.f->C_SignInit(c.session, &mech, key);
    if (rv != CKR_OK)
        return rv;
    /* CKM_ECDSA signs a digest as given: 32 bytes, as SHA-256 gives. */
    CK_ULONG out_len = c.output.size();
    rv = c.f->C_Sign(c.session, c.input.data(), 32, c.output.data(), &out_len);
    if (rv == CKR_OK && out_len != expected)
        return kWrongOutput;
    return rv;
}

CK_RV sign_ecdsa(OpContext &c)
{
    return sign(c, CKM_ECDSA, c.keys.ec_private, 64);
}

CK_RV sign_rsa(OpContext &c)
{
    return sign(c, CKM_SHA256_RSA_PKCS, c.keys.rsa_private, 256);
}

/* A fresh IV per message, as GCM requires of a real application. */
void next_iv(CK_BYTE *iv)
{
    // Counts up as a big-endian number: a byte that wraps to 0 carries into the one before it, so
    // an ending of 00 ff becomes 01 00.
    for (int i = (int)kGcmIvBytes - 1; i >= 0 && ++iv[i] == 0; --i) {
    }
}

CK_RV encrypt_gcm_4k(OpContext &c)
{
    next_iv(c.iv);
    CK_GCM_PARAMS params = gcm_params(c.iv);
    CK_MECHANISM mech = {CKM_AES_GCM, &params, sizeof(params)};
    CK_RV rv = c.f->C_EncryptInit(c.session, &mech, c.keys.aes);
    if (rv != CKR_OK)
        return rv;
    CK_ULONG out_len = c.output.size();
    rv = c.f->C_Encrypt(c.session, c.input.data(), kSmallData, c.output.data(), &out_len);
    // The tag follows the ciphertext: 4096 + 128 / 8 = 4112 bytes.
    if (rv == CKR_OK && out_len != kSmallData + kGcmTagBits / 8)
        return kWrongOutput;
    return rv;
}

CK_RV find_1000(OpContext &c)
{
    FindTemplate tmpl;
    CK_RV rv = c.f->C_FindObjectsInit(c.session, tmpl.attrs, 2);
    if (rv != CKR_OK)
        return rv;
    CK_ULONG n = 0;
    rv = c.f->C_FindObjects(c.session, c.found.data(), kDataObjects, &n);
    // Runs even when the search failed, since a search left open would block the session's next
    // C_FindObjectsInit. The earlier error wins.
    CK_RV final_rv = c.f->C_FindObjectsFinal(c.session);
    if (rv == CKR_OK)
        rv = final_rv;
    if (rv == CKR_OK && n != kDataObjects)
        return kWrongOutput;
    return rv;
}

const std::vector<Operation> kOperations = {
    {OpId::SessionInfo, "session-info", "C_GetSessionInfo", false, session_info},
    {OpId::Random32, "random-32", "C_GenerateRandom of 32 bytes", false, random_32},
    {OpId::Digest4k, "digest-4k", "C_DigestInit + C_Digest, SHA-256 of 4 KiB", false, digest_4k},
    {OpId::Digest1m, "digest-1m", "C_DigestInit + C_Digest, SHA-256 of 1 MiB", true, digest_1m},
    {OpId::SignEcdsa, "sign-ecdsa", "C_SignInit + C_Sign, ECDSA P-256 of a 32-byte digest", false, sign_ecdsa},
    {OpId::SignRsa, "sign-rsa", "C_SignInit + C_Sign, CKM_SHA256_RSA_PKCS, RSA-2048", true, sign_rsa},
    {OpId::EncryptGcm4k, "encrypt-gcm-4k", "C_EncryptInit + C_Encrypt, AES-256-GCM of 4 KiB", false,
     encrypt_gcm_4k},
    {OpId::Find1000, "find-1000",
     "C_FindObjectsInit + C_FindObjects (max 1000) + C_FindObjectsFinal over 1,000 objects", false, find_1000},
};

} // namespace

OpContext::OpContext(CK_FUNCTION_LIST_PTR f_, CK_SESSION_HANDLE session_, const Keys &keys_)
    : f(f_), session(session_), keys(keys_), input(kLargeData), output(kSmallData + 1024),
      found(kDataObjects)
{
    // A repeatable pattern: 7, 138, then 13, as 2 * 131 + 7 = 269 wraps at 256.
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = (CK_BYTE)(i * 131 + 7);
}

FindTemplate::FindTemplate()
{
    attrs[0] = {CKA_CLASS, &cls, sizeof(cls)};
    // The label's length leaves out the terminating zero.
    attrs[1] = {CKA_LABEL, const_cast<char *>(kDataLabel), (CK_ULONG)strlen(kDataLabel)};
}

// The result keeps the pointer, not a copy, so `iv` must outlive the encryption call.
CK_GCM_PARAMS gcm_params(CK_BYTE *iv)
{
    CK_GCM_PARAMS p = {};
    p.pIv = iv;
    p.ulIvLen = kGcmIvBytes;
    p.ulIvBits = kGcmIvBytes * 8;
    p.pAAD = nullptr;
    p.ulAADLen = 0;
    p.ulTagBits = kGcmTagBits;
    return p;
}

const std::vector<Operation> &all_operations()
{
    return kOperations;
}

// The match is exact and case-sensitive; an unknown name gives nullptr.
const Operation *find_operation(const std::string &name)
{
    for (const Operation &op : kOperations)
        if (name == op.name)
            return &op;
    return nullptr;
}

} // namespace trv_bench
