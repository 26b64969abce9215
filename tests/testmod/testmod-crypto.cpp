/* The test module's data operations: encryption, decryption, digests,
 * signatures, verification and random numbers.  No real cryptography: the
 * outputs only have to be recognisable and of the right lengths. */
#include "testmod-entries.h"

#include <stdlib.h>
#include <string.h>

using namespace testmod;

namespace {

// Turns a function name into its call id, the index of the per-function settings.
#define ID(name) TRV_RPC_CALL_##name

constexpr CK_ULONG kSignatureLen = 64;
constexpr CK_ULONG kDigestLen = 32;

// A null pointer gives an empty result whatever the length says, so the copy does not read through
// it.
Bytes copy_of(const CK_BYTE *data, CK_ULONG len)
{
    return data ? Bytes(data, data + len) : Bytes();
}

/* Starting an operation: a mechanism, and a key for all but digests. */
CK_RV start(int id, CK_SESSION_HANDLE session, const CK_MECHANISM *mech, const CK_OBJECT_HANDLE *key)
{
    // The line is written before the mechanism is judged, so a refused call is recorded too.
    // Nothing about the operation is remembered here: the functions that follow do not depend on a
    // successful start.
    Line line(function_name(id));
    line.num("session", session).mech(mech);
    if (key)
        line.num("key", *key);
    line.write();
    return mech ? CKR_OK : CKR_ARGUMENTS_BAD;
}

/* One input, one output; `natural` is what the output is by default. */
CK_RV transform(int id, CK_SESSION_HANDLE session, const CK_BYTE *in, CK_ULONG in_len, CK_BYTE_PTR out,
                CK_ULONG_PTR out_len, const Bytes &natural)
{
    // Records the arguments before put_bytes gets the caller's buffer and length to fill in, so
    // the line shows what came in. The id goes along because output settings such as outlen are
    // kept per function.
    Line(function_name(id)).num("session", session).bytes("in", in, in_len).out("out", out, out_len).write();
    return put_bytes(id, natural, out, out_len);
}

// The output is the input itself. Encrypting "abc" gives "abc", and decrypting that gives "abc"
// again, so a round trip holds without any key.
CK_RV echo(int id, CK_SESSION_HANDLE session, const CK_BYTE *in, CK_ULONG in_len, CK_BYTE_PTR out,
           CK_ULONG_PTR out_len)
{
    return transform(id, session, in, in_len, out, out_len, copy_of(in, in_len));
}

// For functions that end an operation and have no input: the result has a fixed length, whatever
// earlier updates received.
CK_RV finish(int id, CK_SESSION_HANDLE session, CK_BYTE_PTR out, CK_ULONG_PTR out_len, CK_ULONG natural_len)
{
    Line(function_name(id)).num("session", session).out("out", out, out_len).write();
    return put_bytes(id, fill_bytes(natural_len), out, out_len);
}

// For functions that only consume input. The bytes are recorded and dropped, so a later final call
// cannot depend on them.
CK_RV take_in(int id, CK_SESSION_HANDLE session, const CK_BYTE *in, CK_ULONG in_len)
{
    Line(function_name(id)).num("session", session).bytes("in", in, in_len).write();
    return CKR_OK;
}

} // namespace

extern "C" {

// Passing &k tells start that this kind of operation has a key, so even a handle of 0 is recorded.
// C_DigestInit passes a null pointer instead, which leaves the key out of its line.
#define START_WITH_KEY(name)                                                                         \
    static CK_RV tm_##name(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k)              \
    {                                                                                                \
        return run(ID(name), [&] { return start(ID(name), s, m, &k); });                             \
    }
START_WITH_KEY(C_EncryptInit)
START_WITH_KEY(C_DecryptInit)
START_WITH_KEY(C_SignInit)
START_WITH_KEY(C_SignRecoverInit)
START_WITH_KEY(C_VerifyInit)
START_WITH_KEY(C_VerifyRecoverInit)
#undef START_WITH_KEY

static CK_RV tm_C_DigestInit(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m)
{
    return run(ID(C_DigestInit), [&] { return start(ID(C_DigestInit), s, m, nullptr); });
}

// One-shot, update and recover functions can share this body because their parameters have the
// same shape. The combined ones, such as C_DigestEncryptUpdate, return the cipher side; the digest
// or signature side leaves no trace in the result.
#define ECHO(name)                                                                                   \
    static CK_RV tm_##name(CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG n, CK_BYTE_PTR out, CK_ULONG_PTR len) \
    {                                                                                                \
        return run(ID(name), [&] { return echo(ID(name), s, in, n, out, len); });                    \
    }
ECHO(C_Encrypt)
ECHO(C_EncryptUpdate)
ECHO(C_Decrypt)
ECHO(C_DecryptUpdate)
ECHO(C_SignRecover)
ECHO(C_VerifyRecover)
ECHO(C_DigestEncryptUpdate)
ECHO(C_DecryptDigestUpdate)
ECHO(C_SignEncryptUpdate)
ECHO(C_DecryptVerifyUpdate)
#undef ECHO

static CK_RV tm_C_Digest(CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG n, CK_BYTE_PTR out, CK_ULONG_PTR len)
{
    // The input is recorded, but the result has 32 bytes whatever its length, the same as
    // C_DigestFinal gives.
    return run(ID(C_Digest), [&] { return transform(ID(C_Digest), s, in, n, out, len, fill_bytes(kDigestLen)); });
}

static CK_RV tm_C_Sign(CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG n, CK_BYTE_PTR out, CK_ULONG_PTR len)
{
    // Uses the same length as C_SignFinal, 64 bytes, so signing in one call or in parts gives
    // results of equal size.
    return run(ID(C_Sign), [&] { return transform(ID(C_Sign), s, in, n, out, len, fill_bytes(kSignatureLen)); });
}

// The lengths must fit the echoing updates. Those have already returned all their data, so the two
// cipher finals have 0 bytes left to give, while a digest or signature appears only here.
#define FINISH(name, natural_len)                                                                    \
    static CK_RV tm_##name(CK_SESSION_HANDLE s, CK_BYTE_PTR out, CK_ULONG_PTR len)                   \
    {                                                                                                \
        return run(ID(name), [&] { return finish(ID(name), s, out, len, natural_len); });            \
    }
FINISH(C_EncryptFinal, 0)
FINISH(C_DecryptFinal, 0)
FINISH(C_DigestFinal, kDigestLen)
FINISH(C_SignFinal, kSignatureLen)
#undef FINISH

#define TAKE_IN(name)                                                                                \
    static CK_RV tm_##name(CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG n)                          \
    {                                                                                                \
        return run(ID(name), [&] { return take_in(ID(name), s, in, n); });                           \
    }
TAKE_IN(C_DigestUpdate)
TAKE_IN(C_SignUpdate)
TAKE_IN(C_VerifyUpdate)
TAKE_IN(C_VerifyFinal)
#undef TAKE_IN

/* The seed "crash" aborts the process: a module that crashes on demand,
 * for the tests of what a crash takes down.  (An abort, since the
 * sanitizers turn a segmentation fault into a report and an exit.) */
static CK_RV tm_C_SeedRandom(CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG n)
{
    // Exactly these five bytes trigger it; "crash!" is recorded like other seeds. The null test
    // must come before memcmp. As this stands ahead of run, the aborting call does not reach
    // take_in and leaves no line from it.
    if (in && n == 5 && memcmp(in, "crash", 5) == 0)
        abort();
    return run(ID(C_SeedRandom), [&] { return take_in(ID(C_SeedRandom), s, in, n); });
}

static CK_RV tm_C_DigestKey(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key)
{
    // Has a body of its own because its input is an object handle, not a buffer; the handle is
    // recorded but not looked up.
    return run(ID(C_DigestKey), [&] {
        Line("C_DigestKey").num("session", s).num("key", key).write();
        return CKR_OK;
    });
}

// The signature is recorded, not compared, so this body accepts whatever it is given.
// C_VerifyFinal, through take_in, does the same.
static CK_RV tm_C_Verify(CK_SESSION_HANDLE s, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR sig, CK_ULONG sig_len)
{
    return run(ID(C_Verify), [&] {
        Line("C_Verify").num("session", s).bytes("data", data, data_len).bytes("sig", sig, sig_len).write();
        return CKR_OK;
    });
}

static CK_RV tm_C_GenerateRandom(CK_SESSION_HANDLE s, CK_BYTE_PTR out, CK_ULONG len)
{
    return run(ID(C_GenerateRandom), [&] {
        Line("C_GenerateRandom").num("session", s).out("out", out, len).write();
        // A null buffer is an error only if bytes were asked for; null with length 0 succeeds and
        // writes nothing.
        if (!out && len)
            return CKR_ARGUMENTS_BAD;
        if (out)
            memset(out, config().fill, len);
        return CKR_OK;
    });
}

} // extern "C"

namespace testmod {

// Fills in the entries defined in this file and leaves the others in *list as they were. A new
// function needs both its tm_ definition and a line here.
void add_crypto_entries(CK_FUNCTION_LIST *list)
{
// One name gives both the member and the function, so an entry cannot be paired with the wrong tm_
// function by a slip in one of them.
#define SET(name) list->name = tm_##name;
    SET(C_EncryptInit)
    SET(C_Encrypt)
    SET(C_EncryptUpdate)
    SET(C_EncryptFinal)
    SET(C_DecryptInit)
    SET(C_Decrypt)
    SET(C_DecryptUpdate)
    SET(C_DecryptFinal)
    SET(C_DigestInit)
    SET(C_Digest)
    SET(C_DigestUpdate)
    SET(C_DigestKey)
    SET(C_DigestFinal)
    SET(C_SignInit)
    SET(C_Sign)
    SET(C_SignUpdate)
    SET(C_SignFinal)
    SET(C_SignRecoverInit)
    SET(C_SignRecover)
    SET(C_VerifyInit)
    SET(C_Verify)
    SET(C_VerifyUpdate)
    SET(C_VerifyFinal)
    SET(C_VerifyRecoverInit)
    SET(C_VerifyRecover)
    SET(C_DigestEncryptUpdate)
    SET(C_DecryptDigestUpdate)
    SET(C_SignEncryptUpdate)
    SET(C_DecryptVerifyUpdate)
    SET(C_SeedRandom)
    SET(C_GenerateRandom)
#undef SET
}

} // namespace testmod
