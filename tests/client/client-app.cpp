/*
 * A second application for the client module's tests: loads the client
 * module, runs the steps named on its command line, and prints one line per
 * step.  The exit status is 0 when every step gave what it expects, 1
 * otherwise, 2 for a wrong command line.
 *
 *   client-app MODULE STEP...
 *     init           C_Initialize(NULL) gives CKR_OK
 *     open           opens a read-write session on the first slot with a token
 *     closeall       C_CloseAllSessions on that slot gives CKR_OK
 *     gone           the session opened last is closed (C_GetSessionInfo gives
 *                    CKR_SESSION_HANDLE_INVALID)
 *     alive          the session opened last is open
 *     public         the session opened last is a public one (no login)
 *     noprivate      no private key is visible on that session
 *     logout         C_Logout on that session gives CKR_OK or CKR_USER_NOT_LOGGED_IN
 *                    (modules differ on a logout without a login)
 *     finalize       C_Finalize(NULL) gives CKR_OK
 */
#include "trv-pkcs11.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

namespace {

CK_FUNCTION_LIST_PTR p11;
CK_SLOT_ID slot;
CK_SESSION_HANDLE session;

bool expect(const char *step, CK_RV rv, CK_RV wanted)
{
    printf("%s rv=0x%lx\n", step, (unsigned long)rv);
    return rv == wanted;
}

bool first_slot_with_token(CK_SLOT_ID *out)
{
    CK_SLOT_ID slots[16];
    CK_ULONG n = 16;
    if (p11->C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK || n == 0)
        return false;
    *out = slots[0];
    return true;
}

bool run_step(const char *step)
{
    CK_SESSION_INFO info;
    if (!strcmp(step, "init"))
        return expect(step, p11->C_Initialize(nullptr), CKR_OK);
    if (!strcmp(step, "open")) {
        if (!first_slot_with_token(&slot))
            return expect(step, CKR_TOKEN_NOT_PRESENT, CKR_OK);
        return expect(step, p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
                      CKR_OK);
    }
    if (!strcmp(step, "closeall"))
        return expect(step, p11->C_CloseAllSessions(slot), CKR_OK);
    if (!strcmp(step, "gone"))
        return expect(step, p11->C_GetSessionInfo(session, &info), CKR_SESSION_HANDLE_INVALID);
    if (!strcmp(step, "alive"))
        return expect(step, p11->C_GetSessionInfo(session, &info), CKR_OK);
    if (!strcmp(step, "public")) {
        CK_RV rv = p11->C_GetSessionInfo(session, &info);
        if (rv == CKR_OK && info.state != CKS_RW_PUBLIC_SESSION)
            rv = CKR_USER_ALREADY_LOGGED_IN;
        return expect(step, rv, CKR_OK);
    }
    if (!strcmp(step, "noprivate")) {
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE tmpl = {CKA_CLASS, &cls, sizeof(cls)};
        CK_OBJECT_HANDLE found[4];
        CK_ULONG n = 0;
        CK_RV rv = p11->C_FindObjectsInit(session, &tmpl, 1);
        if (rv == CKR_OK)
            rv = p11->C_FindObjects(session, found, 4, &n);
        p11->C_FindObjectsFinal(session);
        printf("private keys found: %lu\n", (unsigned long)n);
        return expect(step, rv == CKR_OK && n != 0 ? CKR_GENERAL_ERROR : rv, CKR_OK);
    }
    if (!strcmp(step, "logout"))
    {
        CK_RV rv = p11->C_Logout(session);
        return expect(step, rv == CKR_USER_NOT_LOGGED_IN ? CKR_OK : rv, CKR_OK);
    }
    if (!strcmp(step, "finalize"))
        return expect(step, p11->C_Finalize(nullptr), CKR_OK);
    fprintf(stderr, "client-app: unknown step %s\n", step);
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: client-app MODULE STEP...\n");
        return 2;
    }
    void *module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    CK_C_GetFunctionList get =
        module ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList")) : nullptr;
    if (!get || get(&p11) != CKR_OK) {
        fprintf(stderr, "client-app: cannot load %s\n", argv[1]);
        return 1;
    }
    for (int i = 2; i < argc; ++i)
        if (!run_step(argv[i]))
            return 1;
    return 0;
}
