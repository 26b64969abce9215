/*
 * NSS's softoken served by the daemon with its configuration string, used
 * through the client module, and the same database loaded directly into
 * the test process: what softoken answers directly is what the client must
 * answer.  Tests of softoken derive from ClientOnSoftoken.
 */
#ifndef TRV_CLIENT_SOFTOKEN_RIG_H
#define TRV_CLIENT_SOFTOKEN_RIG_H

#include "client-rig.h"
#include "direct-module.h"
#include "softoken-db.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace client_rig {

using Bytes = std::vector<CK_BYTE>;

/* One side of a comparison: a function list (the client's, or softoken's
 * loaded directly) and a session of it. */
struct Side {
    const char *name;
    CK_FUNCTION_LIST_PTR p11;
    CK_SESSION_HANDLE session;
};

class ClientOnSoftoken : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /* The client's side and the direct side, each with a read-write
     * session on the database's token. */
    Side client_side() const { return {"client", p11, session}; }
    Side direct_side() const { return {"direct", direct->operator->(), direct_session}; }

    /* An AES key of the given value, a session object on `side`: the same
     * key on both sides, so that their outputs can be compared. */
    static CK_OBJECT_HANDLE import_aes(const Side &side, const Bytes &value);
    /* The one object of `cls` with CKA_LABEL `label`. */
    static CK_OBJECT_HANDLE find(const Side &side, CK_OBJECT_CLASS cls, const std::string &label);
    /* One-shot C_Encrypt and C_Decrypt, the output's length asked for
     * first, as applications do; the code of the first call that fails in
     * `*rv`. */
    static Bytes encrypt(const Side &side, const CK_MECHANISM &mech, CK_OBJECT_HANDLE key, const Bytes &data,
                         CK_RV *rv);
    static Bytes decrypt(const Side &side, const CK_MECHANISM &mech, CK_OBJECT_HANDLE key, const Bytes &data,
                         CK_RV *rv);
    /* C_Sign of `data`; C_Verify's code. */
    static Bytes sign(const Side &side, const CK_MECHANISM &mech, CK_OBJECT_HANDLE key, const Bytes &data);
    static CK_RV verify(const Side &side, const CK_MECHANISM &mech, CK_OBJECT_HANDLE key, const Bytes &data,
                        const Bytes &signature);

    CK_FUNCTION_LIST_PTR p11 = client();
    std::unique_ptr<trv_test::SoftokenDb> db;
    std::unique_ptr<TestDaemon> daemon;
    std::unique_ptr<trv_test::DirectModule> direct;
    /* The database's token ("NSS Certificate DB"), where token objects
     * live; softoken's other slot has no database behind it. */
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    CK_SESSION_HANDLE direct_session = CK_INVALID_HANDLE;
};

/* Bytes 0, 1, 2, ... of length `n`, offset by `from`. */
Bytes counting(size_t n, unsigned from = 0);

} // namespace client_rig

#endif
