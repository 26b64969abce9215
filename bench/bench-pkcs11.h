/*
 * A PKCS #11 module as the benchmark uses it: loaded with dlopen, reached
 * through its function list, and a few helpers for the set-up calls.
 * Set-up failures throw SetupError; the measured calls check their codes
 * themselves.
 */
#ifndef TRV_BENCH_PKCS11_H
#define TRV_BENCH_PKCS11_H

#include "trv-pkcs11.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace trv_bench {

struct SetupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/* Throws SetupError naming `what` when `rv` is not CKR_OK. */
void check_rv(CK_RV rv, const char *what);

class Module {
public:
    /* dlopens `path` with local symbols and fetches its function list. */
    explicit Module(const std::string &path);
    ~Module();
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;

    CK_FUNCTION_LIST_PTR f() const { return list_; }
    const std::string &path() const { return path_; }

    /* C_Initialize with OS locking, so that the module serves threads. */
    void initialize();
    void finalize();

private:
    std::string path_;
    void *handle_ = nullptr;
    CK_FUNCTION_LIST_PTR list_ = nullptr;
    bool initialized_ = false;
};

/* The slot whose token carries `label` (blank-padded to 32 in the token). */
CK_SLOT_ID find_token_slot(CK_FUNCTION_LIST_PTR f, const std::string &label);

CK_SESSION_HANDLE open_rw_session(CK_FUNCTION_LIST_PTR f, CK_SLOT_ID slot);

/* Logs the user in; a token already logged in for this application (every
 * session of one process shares the login) is fine. */
void login_user(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, const std::string &pin);

/* Every object matching `tmpl`, up to `max`. */
std::vector<CK_OBJECT_HANDLE> find_objects(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session,
                                           CK_ATTRIBUTE *tmpl, CK_ULONG count, CK_ULONG max);

} // namespace trv_bench

#endif
