/*
 * Loads a PKCS #11 module into this process and wraps the set-up calls around it: find a slot by
 * token label, open a read-write session, log in, look up objects. The helpers work on the
 * function list that Module::f() hands out, so the Module has to be loaded and initialised before
 * they are called. Codes that end the set-up turn into a SetupError, through check_rv wherever a
 * call returned one.
 */
#include "bench-pkcs11.h"

#include <cstdio>
#include <dlfcn.h>

namespace trv_bench {

void check_rv(CK_RV rv, const char *what)
{
    if (rv == CKR_OK)
        return;
    char text[160];
    snprintf(text, sizeof(text), "%s failed: 0x%08lx", what, (unsigned long)rv);
    throw SetupError(text);
}

Module::Module(const std::string &path) : path_(path)
{
    // RTLD_NOW resolves the module's function symbols here, so an unresolved one fails the load
    // and not a later call.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_)
        throw SetupError("cannot load " + path + ": " + dlerror());
    auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
    if (!get_list) {
        // A constructor that throws gets no destructor call, so the handle is closed by hand.
        dlclose(handle_);
        throw SetupError(path + " has no C_GetFunctionList");
    }
    CK_RV rv = get_list(&list_);
    if (rv != CKR_OK || !list_) {
        dlclose(handle_);
        throw SetupError(path + ": C_GetFunctionList failed");
    }
}

Module::~Module()
{
    if (initialized_)
        list_->C_Finalize(nullptr);
    /* The module stays mapped: SoftHSM2 and OpenSSL leave thread-exit and
     * atexit handlers behind that would point into unmapped code. */
}

void Module::initialize()
{
    CK_C_INITIALIZE_ARGS args = {};
    args.flags = CKF_OS_LOCKING_OK;
    check_rv(list_->C_Initialize(&args), "C_Initialize");
    initialized_ = true;
}

void Module::finalize()
{
    if (!initialized_)
        return;
    // Cleared before the call: if check_rv throws, the destructor must not finalise a second time.
    initialized_ = false;
    check_rv(list_->C_Finalize(nullptr), "C_Finalize");
}

static std::string padded_label(const std::string &label)
{
    // "bench" becomes itself plus 27 blanks; a longer label is cut to 32 characters, the fixed
    // size of the token's field, which has no terminating zero.
    std::string padded = label;
    padded.resize(32, ' ');
    return padded;
}

CK_SLOT_ID find_token_slot(CK_FUNCTION_LIST_PTR f, const std::string &label)
{
    CK_ULONG n = 0;
    // With a null list the module reports only the count, which sizes the vector; the second call
    // sets n to the slots it wrote.
    check_rv(f->C_GetSlotList(CK_TRUE, nullptr, &n), "C_GetSlotList");
    std::vector<CK_SLOT_ID> slots(n);
    check_rv(f->C_GetSlotList(CK_TRUE, slots.data(), &n), "C_GetSlotList");
    const std::string want = padded_label(label);
    for (CK_ULONG i = 0; i < n; ++i) {
        CK_TOKEN_INFO info;
        if (f->C_GetTokenInfo(slots[i], &info) != CKR_OK)
            continue;
        if (std::string(reinterpret_cast<const char *>(info.label), 32) == want)
            return slots[i];
    }
    throw SetupError("no token labelled \"" + label + "\"");
}

CK_SESSION_HANDLE open_rw_session(CK_FUNCTION_LIST_PTR f, CK_SLOT_ID slot)
{
    CK_SESSION_HANDLE session;
    check_rv(f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
             "C_OpenSession");
    return session;
}

void login_user(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, const std::string &pin)
{
    CK_RV rv = f->C_Login(session, CKU_USER,
                          reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(pin.data())), pin.size());
    if (rv == CKR_USER_ALREADY_LOGGED_IN)
        return;
    check_rv(rv, "C_Login");
}

std::vector<CK_OBJECT_HANDLE> find_objects(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session,
                                           CK_ATTRIBUTE *tmpl, CK_ULONG count, CK_ULONG max)
{
    check_rv(f->C_FindObjectsInit(session, tmpl, count), "C_FindObjectsInit");
    std::vector<CK_OBJECT_HANDLE> found(max);
    CK_ULONG n = 0;
    CK_RV rv = f->C_FindObjects(session, found.data(), max, &n);
    // Ends the search before the code is checked: a throw in between would leave it active, and
    // the session would refuse the next C_FindObjectsInit.
    f->C_FindObjectsFinal(session);
    check_rv(rv, "C_FindObjects");
    found.resize(n);
    return found;
}

} // namespace trv_bench
