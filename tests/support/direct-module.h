/*
 * A PKCS #11 module (SoftHSM2, softoken) loaded into the test process, on the
 * same token store as the daemon: what the module says when called directly is
 * the reference the daemon's and the client's answers are compared with.
 */
#ifndef TRV_DIRECT_MODULE_H
#define TRV_DIRECT_MODULE_H

#include "trv-pkcs11.h"

#include <string>
#include <vector>

namespace trv_test {

class DirectModule {
  public:
    DirectModule() = default;
    ~DirectModule();
    DirectModule(const DirectModule &) = delete;
    DirectModule &operator=(const DirectModule &) = delete;

    /* dlopen, C_GetFunctionList, C_Initialize (with `init_string` in
     * pReserved when it is not empty, as softoken needs, and the system's
     * locking); throws std::runtime_error. */
    void load(const std::string &path, const std::string &init_string = "");

    CK_FUNCTION_LIST_PTR operator->() const { return fn_; }
    /* The module's interface "PKCS 11" 3.0 (C_GetInterface), null when it
     * has none. */
    CK_FUNCTION_LIST_3_0 *v3() const;
    /* The module's own function of that name (C_GetInterfaceList ...);
     * null when it has none. */
    void *symbol(const char *name) const;

    /* A read-write session on `slot`, logged in as the user. */
    CK_SESSION_HANDLE open_user_session(CK_SLOT_ID slot, const std::string &pin);
    /* The one object of `cls` with CKA_LABEL `label`, visible to `session`. */
    CK_OBJECT_HANDLE find(CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls, const std::string &label);
    /* The value of one attribute. */
    std::vector<CK_BYTE> attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                   CK_ATTRIBUTE_TYPE type);

  private:
    void *handle_ = nullptr;
    CK_FUNCTION_LIST_PTR fn_ = nullptr;
};

/* Throws std::runtime_error naming `what` and the code unless it is CKR_OK. */
void check(CK_RV rv, const char *what);

} // namespace trv_test

#endif /* TRV_DIRECT_MODULE_H */
