/* Loading a module into the test process and the few calls the comparisons
 * need on it. */
#include "direct-module.h"

#include <cstdio>
#include <dlfcn.h>
#include <stdexcept>

namespace trv_test {

void check(CK_RV rv, const char *what)
{
    if (rv == CKR_OK)
        return;
    char text[128];
    // snprintf cuts a long name to fit the 128 bytes, terminator included.
    snprintf(text, sizeof text, "%s (called directly) returned 0x%lx", what, (unsigned long)rv);
    throw std::runtime_error(text);
}

DirectModule::~DirectModule()
{
    // load sets fn_ only after C_Initialize has succeeded, so a module that failed to initialise
    // is closed here but never finalised.
    if (fn_)
        fn_->C_Finalize(nullptr);
    if (handle_)
        dlclose(handle_);
}

void DirectModule::load(const std::string &path, const std::string &init_string)
{
    /* Never unmapped: a module's libraries keep memory in their globals
     * after C_Finalize (NSS's do), which LeakSanitizer would count as lost
     * once dlclose had unmapped the globals. */
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle_)
        throw std::runtime_error("cannot load " + path + ": " + dlerror());
    auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
    if (!get_list)
        throw std::runtime_error("no C_GetFunctionList in " + path);
    CK_FUNCTION_LIST_PTR list = nullptr;
    check(get_list(&list), "C_GetFunctionList");
    if (init_string.empty()) {
        check(list->C_Initialize(nullptr), "C_Initialize");
    } else {
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        // pReserved is not const in the PKCS #11 header, hence the cast; it points into the
        // caller's string, which outlives this call.
        args.pReserved = const_cast<char *>(init_string.c_str());
        check(list->C_Initialize(&args), "C_Initialize");
    }
    // Set last, so that a throw above leaves fn_ null and the destructor skips C_Finalize.
    fn_ = list;
}

CK_FUNCTION_LIST_3_0 *DirectModule::v3() const
{
    auto get = reinterpret_cast<CK_C_GetInterface>(dlsym(handle_, "C_GetInterface"));
    CK_VERSION version = {3, 0};
    CK_INTERFACE_PTR iface = nullptr;
    // No C_GetInterface, an error code from it and a null interface all count as having no 3.0
    // interface; none of them throws.
    if (!get || get(reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(TRV_PKCS11_INTERFACE_NAME)), &version,
                    &iface, 0) != CKR_OK || !iface)
        return nullptr;
    return static_cast<CK_FUNCTION_LIST_3_0 *>(iface->pFunctionList);
}

void *DirectModule::symbol(const char *name) const
{
    return handle_ ? dlsym(handle_, name) : nullptr;
}

CK_SESSION_HANDLE DirectModule::open_user_session(CK_SLOT_ID slot, const std::string &pin)
{
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    check(fn_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
          "C_OpenSession");
    CK_RV rv = fn_->C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR)pin.data(), pin.size());
    // In PKCS #11 a login holds for all the application's sessions on the token, so a second
    // session on the same slot finds the user logged in already, which is as good as CKR_OK here.
    if (rv != CKR_USER_ALREADY_LOGGED_IN)
        check(rv, "C_Login");
    return session;
}

CK_OBJECT_HANDLE DirectModule::find(CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls,
                                    const std::string &label)
{
    CK_ATTRIBUTE match[] = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_LABEL, (void *)label.data(), label.size()},
    };
    check(fn_->C_FindObjectsInit(session, match, 2), "C_FindObjectsInit");
    // Room for two handles is enough to tell a single match from several; with five matches the
    // message still says 2.
    CK_OBJECT_HANDLE found[2];
    CK_ULONG count = 0;
    CK_RV rv = fn_->C_FindObjects(session, found, 2, &count);
    // The search is ended before its result is checked: a throw in between would leave it active,
    // and the session's next C_FindObjectsInit would be refused.
    fn_->C_FindObjectsFinal(session);
    check(rv, "C_FindObjects");
    if (count != 1)
        throw std::runtime_error("expected one object labelled " + label + ", found " +
                                 std::to_string(count));
    return found[0];
}

std::vector<CK_BYTE> DirectModule::attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                             CK_ATTRIBUTE_TYPE type)
{
    // With a null pValue the first call only reports the length, and the second fills a buffer of
    // that size. A missing or sensitive attribute makes the first call return an error, so check
    // throws before the length is used.
    CK_ATTRIBUTE query = {type, nullptr, 0};
    check(fn_->C_GetAttributeValue(session, object, &query, 1), "C_GetAttributeValue");
    std::vector<CK_BYTE> value(query.ulValueLen);
    query.pValue = value.data();
    check(fn_->C_GetAttributeValue(session, object, &query, 1), "C_GetAttributeValue");
    // The second call sets the length again to what it wrote, which may be less than was first
    // announced.
    value.resize(query.ulValueLen);
    return value;
}

} // namespace trv_test
