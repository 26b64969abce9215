/*
 * The measured operations.  One operation is what an application does to
 * get one result, so those that need an init call count it in: a signature
 * is C_SignInit + C_Sign, a digest C_DigestInit + C_Digest, an encryption
 * C_EncryptInit + C_Encrypt, and a search C_FindObjectsInit + C_FindObjects
 * (up to 1,000) + C_FindObjectsFinal.  Every result is checked, so a
 * failing call can never pass for a fast one.
 */
#ifndef TRV_BENCH_OPS_H
#define TRV_BENCH_OPS_H

#include "bench-fixture.h"

#include <string>
#include <vector>

namespace trv_bench {

enum class OpId { SessionInfo, Random32, Digest4k, Digest1m, SignEcdsa, SignRsa, EncryptGcm4k, Find1000 };

/* A result of the wrong length or count: the call "succeeded" but did not
 * do the work that is being measured. */
constexpr CK_RV kWrongOutput = CKR_VENDOR_DEFINED | 1;

constexpr CK_ULONG kSmallData = 4096;
constexpr CK_ULONG kLargeData = 1024 * 1024;
constexpr CK_ULONG kRandomBytes = 32;
constexpr CK_ULONG kGcmIvBytes = 12;
constexpr CK_ULONG kGcmTagBits = 128;

/* One thread's session, keys and buffers. */
struct OpContext {
    CK_FUNCTION_LIST_PTR f = nullptr;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    Keys keys;
    std::vector<CK_BYTE> input;   /* kLargeData bytes; the small operations use its start */
    std::vector<CK_BYTE> output;  /* room for every operation's result */
    std::vector<CK_OBJECT_HANDLE> found;
    CK_BYTE iv[kGcmIvBytes] = {};

    OpContext(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, const Keys &keys);
};

struct Operation {
    OpId id;
    const char *name;  /* short name used in tables, files and --ops */
    const char *title; /* what it measures, for the report */
    bool slow;         /* takes milliseconds: measured for --slow-duration */
    CK_RV (*run)(OpContext &);
};

const std::vector<Operation> &all_operations();
const Operation *find_operation(const std::string &name);

/* What an operation's C_FindObjectsInit sends: every data object of the
 * fixture.  Shared with the floor, which encodes the same template. */
struct FindTemplate {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_ATTRIBUTE attrs[2];
    FindTemplate();
    /* The attributes point into the record itself. */
    FindTemplate(const FindTemplate &) = delete;
    FindTemplate &operator=(const FindTemplate &) = delete;
};

/* The GCM parameters of one encryption, over `iv`. */
CK_GCM_PARAMS gcm_params(CK_BYTE *iv);

} // namespace trv_bench

#endif
