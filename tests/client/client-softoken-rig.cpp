/*
 * Puts two routes to one softoken database side by side: the client module talking to a daemon,
 * and softoken loaded into the test process. SetUp builds them in the order of their dependencies
 * and opens a session on each, which the tests hand as a Side to the static helpers. The helpers
 * make the same PKCS#11 calls whichever Side they get, so a difference in results points at the
 * route. Encrypt, decrypt and sign all go through two_calls, which turns a failed operation into
 * empty output.
 */
#include "client-softoken-rig.h"

#include <algorithm>

namespace client_rig {

Bytes counting(size_t n, unsigned from)
{
    Bytes out(n);
    // The cast keeps the low eight bits, so long sequences wrap: counting(1000, 3) has 0xff at
    // index 252 and 0x00 at index 253.
    for (size_t i = 0; i < n; ++i)
        out[i] = (CK_BYTE)(from + i);
    return out;
}

void ClientOnSoftoken::SetUp()
{
    if (!*trv_test::softoken_module())
        GTEST_SKIP() << "NSS's softoken (libsoftokn3.so, package libnss3) is not installed";
    // The database comes first: the daemon's environment and the direct module's initialisation
    // string are both taken from it.
    db = std::make_unique<trv_test::SoftokenDb>();
    daemon = std::make_unique<TestDaemon>(trv_test::softoken_module(), db->daemon_env(), Transport::Unix);
    daemon->start();
    point_client_at(daemon->client_address().c_str());
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    setenv("NSS_DISABLE_UNLOAD", "1", 1); /* as the daemon has it (softoken-db.h) */
    direct = std::make_unique<trv_test::DirectModule>();
    direct->load(trv_test::softoken_module(), db->init_string());
    /* The database's token is the slot whose token is not read-only. */
    CK_SLOT_ID slots[4];
    // Goes in as the capacity of `slots` and comes back as the number filled in; more than four
    // slots would fail the assertion.
    CK_ULONG n = 4;
    ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, slots, &n), CKR_OK);
    // A `slot` of 0 means not found yet, so the loop ends at the first writable token.
    for (CK_ULONG i = 0; i < n && !slot; ++i) {
        CK_TOKEN_INFO info;
        ASSERT_EQ(p11->C_GetTokenInfo(slots[i], &info), CKR_OK);
        if (!(info.flags & CKF_WRITE_PROTECTED))
            slot = slots[i];
    }
    ASSERT_NE(slot, 0u) << "no writable softoken slot";
    const CK_FLAGS rw = CKF_SERIAL_SESSION | CKF_RW_SESSION;
    ASSERT_EQ(p11->C_OpenSession(slot, rw, nullptr, nullptr, &session), CKR_OK);
    // Reuses the slot number learnt from the client, which relies on both sides numbering their
    // slots alike.
    ASSERT_EQ((*direct)->C_OpenSession(slot, rw, nullptr, nullptr, &direct_session), CKR_OK);
}

void ClientOnSoftoken::TearDown()
{
    // GoogleTest runs this after a skipped or failed SetUp too, so the return code is not checked
    // and the pointers below may be empty.
    p11->C_Finalize(nullptr);
    point_client_at(nullptr);
    direct.reset();
    daemon.reset();
    db.reset();
}

CK_OBJECT_HANDLE ClientOnSoftoken::import_aes(const Side &side, const Bytes &value)
{
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_AES;
    CK_BBOOL yes = CK_TRUE;
    // Without CKA_TOKEN the key is a session object and goes when its session closes.
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},       {CKA_KEY_TYPE, &type, sizeof type},
                           {CKA_ENCRYPT, &yes, sizeof yes},     {CKA_DECRYPT, &yes, sizeof yes},
                           {CKA_VALUE, (void *)value.data(), value.size()}};
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    EXPECT_EQ(side.p11->C_CreateObject(side.session, tmpl, 5, &key), CKR_OK) << side.name;
    return key;
}

CK_OBJECT_HANDLE ClientOnSoftoken::find(const Side &side, CK_OBJECT_CLASS cls, const std::string &label)
{
    CK_ATTRIBUTE match[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, (void *)label.data(), label.size()}};
    // Room for two handles, so that a second match shows as a count of 2 instead of going
    // unnoticed.
    CK_OBJECT_HANDLE found[2] = {CK_INVALID_HANDLE, CK_INVALID_HANDLE};
    CK_ULONG count = 0;
    EXPECT_EQ(side.p11->C_FindObjectsInit(side.session, match, 2), CKR_OK) << side.name;
    EXPECT_EQ(side.p11->C_FindObjects(side.session, found, 2, &count), CKR_OK) << side.name;
    EXPECT_EQ(side.p11->C_FindObjectsFinal(side.session), CKR_OK) << side.name;
    EXPECT_EQ(count, 1u) << side.name << ": objects labelled " << label;
    return found[0];
}

namespace {

/* The two-call convention on one of the one-shot data operations. */
template <typename Init, typename Call>
Bytes two_calls(const Side &side, const CK_MECHANISM &mech, CK_OBJECT_HANDLE key, const Bytes &data, CK_RV *rv,
                Init init, Call call)
{
    // The init function takes a non-const pointer. The copy is shallow: the parameter still points
    // at the caller's memory.
    CK_MECHANISM m = mech;
    *rv = (side.p11->*init)(side.session, &m, key);
    if (*rv != CKR_OK)
        return {};
    CK_ULONG n = 0;
    *rv = (side.p11->*call)(side.session, (CK_BYTE_PTR)data.data(), data.size(), nullptr, &n);
    if (*rv != CKR_OK)
        return {};
    /* softoken's answer for AES-GCM leaves out the tag (it says the
     * data's length, then wants more), as it does directly: room for a
     * tag or a block beyond what it says. */
    n = std::max<CK_ULONG>(n, data.size() + 32);
    // For 45 bytes of data the room is at least 77, enough for the 61 that GCM gives with a
    // 16-byte tag.
    Bytes out(n);
    *rv = (side.p11->*call)(side.session, (CK_BYTE_PTR)data.data(), data.size(), out.data(), &n);
    out.resize(*rv == CKR_OK ? n : 0);
    return out;
}

} // namespace

Bytes ClientOnSoftoken::encrypt(const Side &side, const CK_MECHANISM &mech, CK_OBJECT_HANDLE key, const Bytes &data,
                                CK_RV *rv)
{
    return two_calls(side, mech, key, data, rv, &CK_FUNCTION_LIST::C_EncryptInit, &CK_FUNCTION_LIST::C_Encrypt);
}

Bytes ClientOnSoftoken::decrypt(const Side &side, const CK_MECHANISM &mech, CK_OBJECT_HANDLE key, const Bytes &data,
                                CK_RV *rv)
{
    return two_calls(side, mech, key, data, rv, &CK_FUNCTION_LIST::C_DecryptInit, &CK_FUNCTION_LIST::C_Decrypt);
}

Bytes ClientOnSoftoken::sign(const Side &side, const CK_MECHANISM &mech, CK_OBJECT_HANDLE key, const Bytes &data)
{
    CK_RV rv = CKR_OK;
    Bytes out = two_calls(side, mech, key, data, &rv, &CK_FUNCTION_LIST::C_SignInit, &CK_FUNCTION_LIST::C_Sign);
    EXPECT_EQ(rv, CKR_OK) << side.name << ": C_Sign";
    return out;
}

CK_RV ClientOnSoftoken::verify(const Side &side, const CK_MECHANISM &mech, CK_OBJECT_HANDLE key, const Bytes &data,
                               const Bytes &signature)
{
    CK_MECHANISM m = mech;
    CK_RV rv = side.p11->C_VerifyInit(side.session, &m, key);
    // Init's code and C_Verify's are returned alike; the caller sees one code and not which call
    // gave it.
    if (rv != CKR_OK)
        return rv;
    return side.p11->C_Verify(side.session, (CK_BYTE_PTR)data.data(), data.size(), (CK_BYTE_PTR)signature.data(),
                              signature.size());
}

} // namespace client_rig
