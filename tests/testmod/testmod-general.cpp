/* The test module's general, slot, token, session and login functions. */
#include "testmod-entries.h"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <unistd.h>

using namespace testmod;

namespace {

// Answers the general, slot, token, session and login calls of the test module from its
// configuration and a little state. Each call hands run() its call id and a lambda; the lambda
// first writes a Line with the arguments, then checks them and answers, so a call that its checks
// refuse is written too. Slots, mechanisms and events come from config(), while the initialized
// flag and the sessions are kept behind helper functions. add_general_entries() puts the functions
// into a function list, and add_general_entries_3_0() then replaces the one that answers
// differently there.
#define ID(name) TRV_RPC_CALL_##name

/* A space-padded text field of an information record. */
template <size_t N> void pad(CK_UTF8CHAR (&field)[N], const std::string &text)
{
    // The whole field is blanked first, as these records have no terminating null: "trv project"
    // in a 32-byte field is 11 characters and 21 spaces. Longer text is cut at N, and an empty
    // text leaves only spaces.
    memset(field, ' ', N);
    memcpy(field, text.data(), text.size() < N ? text.size() : N);
}

std::string init_args_text(const CK_C_INITIALIZE_ARGS *a)
{
    // No structure at all is shown differently from a structure whose members are all null.
    if (!a)
        return "null";
    auto p = [](const void *f) { return f ? "set" : "null"; };
    /* A string in pReserved may be a password: its digest only. */
    const char *reserved = static_cast<const char *>(a->pReserved);
    // pReserved is read as a null-terminated string, so it has to be one or be null; null is
    // passed on with length 0.
    std::string shown = secret_field(reserved, reserved ? (CK_ULONG)strlen(reserved) : 0);
    return "{flags=" + hex_number(a->flags) + ";create=" + p((const void *)a->CreateMutex) +
           ";destroy=" + p((const void *)a->DestroyMutex) + ";lock=" + p((const void *)a->LockMutex) +
           ";unlock=" + p((const void *)a->UnlockMutex) + ";reserved=" + shown + "}";
}

/* The configuration string a module such as NSS's softoken takes in
 * pReserved: required to be exactly TRV_TESTMOD_INIT_ARGS when that is
 * set, else pReserved must be null. */
bool init_string_right(const CK_C_INITIALIZE_ARGS *args)
{
    const std::string &wanted = config().init_args;
    const char *given = static_cast<const char *>(args ? args->pReserved : nullptr);
    // When no string is wanted, null args pass just as a null pReserved does. When one is wanted,
    // both are refused, because given is null in either case.
    return wanted.empty() ? !given : given && wanted == given;
}

CK_RV initialize(const CK_C_INITIALIZE_ARGS *args)
{
    const Config &c = config();
    // A configured result comes before the checks and leaves the initialized flag as it was, even
    // if that result is CKR_OK.
    if (c.rv[ID(C_Initialize)])
        return *c.rv[ID(C_Initialize)];
    if (initialized())
        return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    if (!init_string_right(args))
        return CKR_ARGUMENTS_BAD;
    if (args) {
        // The four mutex functions must be given together or not at all. Each !! makes a pointer 0
        // or 1, so three of them add up to 3 and are refused, while 0 and 4 go on.
        int given = !!args->CreateMutex + !!args->DestroyMutex + !!args->LockMutex + !!args->UnlockMutex;
        if (given != 0 && given != 4)
            return CKR_ARGUMENTS_BAD;
        /* A module that cannot be called from several threads at once says
         * so to any locking arrangement; it works without one. */
        if (c.cant_lock && (given || (args->flags & CKF_OS_LOCKING_OK)))
            return CKR_CANT_LOCK;
    }
    // Reached only after the checks above, so a refused call does not change the flag.
    set_initialized(true);
    return CKR_OK;
}

/* True once the release file exists (or none is configured). */
bool event_ready()
{
    const std::string &file = config().event_file;
    // With no file configured the event counts as having happened, and a wait ends at once.
    return file.empty() || access(file.c_str(), F_OK) == 0;
}

CK_RV wait_for_event(CK_FLAGS flags)
{
    // The non-blocking form looks once and does not sleep.
    if (flags & CKF_DONT_BLOCK)
        return event_ready() ? CKR_OK : CKR_NO_EVENT;
    // The steady clock keeps the limit right when the system time is changed. A file that never
    // appears ends in CKR_NO_EVENT instead of a hang, after 10000 ms unless configured otherwise.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(config().event_timeout_ms);
    while (!event_ready()) {
        // Looked at in each round, so a C_Finalize on another thread ends the wait at the next 5
        // ms step. With event_outlives_finalize set, only the file or the deadline ends it.
        if (!initialized() && !config().event_outlives_finalize)
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        if (std::chrono::steady_clock::now() > deadline)
            return CKR_NO_EVENT;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return CKR_OK;
}

CK_SLOT_ID event_slot()
{
    const Config &c = config();
    if (c.event_slot)
        return *c.event_slot;
    // The first listed slot reports the event, which is slot 1 with the default list; 0 is given
    // only when the list is empty.
    return c.slots.empty() ? 0 : c.slots.front();
}

} // namespace

extern "C" {

static CK_RV tm_C_Initialize(CK_VOID_PTR pInitArgs)
{
    return run(ID(C_Initialize), [&] {
        auto *args = static_cast<const CK_C_INITIALIZE_ARGS *>(pInitArgs);
        Line("C_Initialize").field("args", init_args_text(args)).write();
        const std::string &crash = config().crash_file;
        // The crash comes after the line is written, so that the call which ended the process can
        // still be seen. The file is looked for at each call, so the crashes stop once it is
        // removed.
        if (!crash.empty() && access(crash.c_str(), F_OK) == 0)
            abort();
        // A named object lasts until the lambda returns, so it spans the whole of initialize(); an
        // unnamed one would be gone before that call.
        TokenAccess reading("C_Initialize", false);
        return initialize(args);
    });
}

static CK_RV tm_C_Finalize(CK_VOID_PTR pReserved)
{
    return run(ID(C_Finalize), [&] {
        Line("C_Finalize").ptr("reserved", pReserved).write();
        // Checked ahead of the state, so a non-null pReserved gets CKR_ARGUMENTS_BAD even when the
        // module is not initialized.
        if (pReserved)
            return CKR_ARGUMENTS_BAD;
        if (!initialized())
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        // Clearing the flag is also what a blocked wait_for_event() notices from another thread.
        set_initialized(false);
        forget_sessions();
        return CKR_OK;
    });
}

/* The version of the list it is called through, as softoken's answers. */
static CK_RV get_info(CK_INFO_PTR pInfo, CK_VERSION version)
{
    return run(ID(C_GetInfo), [&] {
        Line("C_GetInfo").ptr("info", pInfo).write();
        if (!pInfo)
            return CKR_ARGUMENTS_BAD;
        // The version is a parameter because one body serves both lists: 2.40 through tm_C_GetInfo
        // and 3.0 through tm_C_GetInfo_3_0.
        pInfo->cryptokiVersion = version;
        pad(pInfo->manufacturerID, "trv project");
        pInfo->flags = 0;
        pad(pInfo->libraryDescription, "trv test module");
        pInfo->libraryVersion = {1, 0};
        return CKR_OK;
    });
}

static CK_RV tm_C_GetInfo(CK_INFO_PTR pInfo)
{
    return get_info(pInfo, {2, 40});
}

static CK_RV tm_C_GetInfo_3_0(CK_INFO_PTR pInfo)
{
    return get_info(pInfo, {3, 0});
}

static CK_RV tm_C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount)
{
    return run(ID(C_GetSlotList), [&] {
        Line("C_GetSlotList").num("present", tokenPresent).out("list", pSlotList, pulCount).write();
        // tokenPresent is written but does not filter: tm_C_GetSlotInfo reports a token in each
        // known slot, so both forms have the same slots to list.
        return put_ulongs(ID(C_GetSlotList), config().slots, pSlotList, pulCount);
    });
}

static CK_RV tm_C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo)
{
    return run(ID(C_GetSlotInfo), [&] {
        Line("C_GetSlotInfo").hex("slot", slotID).ptr("info", pInfo).write();
        // The slot is checked before the pointer, so an unknown slot with a null pInfo gives
        // CKR_SLOT_ID_INVALID. The token and mechanism queries keep the same order.
        if (!has_slot(slotID))
            return CKR_SLOT_ID_INVALID;
        if (!pInfo)
            return CKR_ARGUMENTS_BAD;
        pad(pInfo->slotDescription, "trv test slot " + hex_number(slotID));
        pad(pInfo->manufacturerID, "trv project");
        pInfo->flags = CKF_TOKEN_PRESENT;
        pInfo->hardwareVersion = {1, 0};
        pInfo->firmwareVersion = {1, 0};
        return CKR_OK;
    });
}

static CK_RV tm_C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    return run(ID(C_GetTokenInfo), [&] {
        Line("C_GetTokenInfo").hex("slot", slotID).ptr("info", pInfo).write();
        if (!has_slot(slotID))
            return CKR_SLOT_ID_INVALID;
        if (!pInfo)
            return CKR_ARGUMENTS_BAD;
        pad(pInfo->label, "trv test token");
        pad(pInfo->manufacturerID, "trv project");
        pad(pInfo->model, "testmod");
        pad(pInfo->serialNumber, hex_number(slotID));
        // CKF_LOGIN_REQUIRED is not among the flags, in line with tm_C_Login, which stores no
        // login state here.
        pInfo->flags = CKF_RNG | CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;
        pInfo->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
        // Only the total for the slot is counted. The read/write count and the memory sizes are
        // given as CK_UNAVAILABLE_INFORMATION, which a caller must not take for a number.
        pInfo->ulSessionCount = session_count(slotID);
        pInfo->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
        pInfo->ulRwSessionCount = CK_UNAVAILABLE_INFORMATION;
        pInfo->ulMaxPinLen = 64;
        pInfo->ulMinPinLen = 4;
        pInfo->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
        pInfo->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
        pInfo->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
        pInfo->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
        pInfo->hardwareVersion = {1, 0};
        pInfo->firmwareVersion = {1, 0};
        // CKF_CLOCK_ON_TOKEN is not set, so there is no time to give. The field is still blanked,
        // or the caller would get back whatever its memory held.
        pad(pInfo->utcTime, "");
        return CKR_OK;
    });
}

static CK_RV tm_C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount)
{
    return run(ID(C_GetMechanismList), [&] {
        Line("C_GetMechanismList").hex("slot", slotID).out("list", pMechanismList, pulCount).write();
        if (!has_slot(slotID))
            return CKR_SLOT_ID_INVALID;
        return put_ulongs(ID(C_GetMechanismList), config().mechanisms, pMechanismList, pulCount);
    });
}

static CK_RV tm_C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo)
{
    return run(ID(C_GetMechanismInfo), [&] {
        Line("C_GetMechanismInfo").hex("slot", slotID).hex("type", type).ptr("info", pInfo).write();
        if (!has_slot(slotID))
            return CKR_SLOT_ID_INVALID;
        const auto &mechs = config().mechanisms;
        // Only a configured mechanism has information, which keeps this answer in step with
        // C_GetMechanismList.
        if (std::find(mechs.begin(), mechs.end(), type) == mechs.end())
            return CKR_MECHANISM_INVALID;
        if (!pInfo)
            return CKR_ARGUMENTS_BAD;
        // The sizes and flags are the same for each mechanism, whatever its type can really do.
        pInfo->ulMinKeySize = 128;
        pInfo->ulMaxKeySize = 4096;
        pInfo->flags = CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_VERIFY | CKF_DIGEST;
        return CKR_OK;
    });
}

static CK_RV tm_C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel)
{
    return run(ID(C_InitToken), [&] {
        Line("C_InitToken").hex("slot", slotID).secret("pin", pPin, ulPinLen).text("label", pLabel).write();
        // Only the slot decides the answer; the PIN and the label are written and not kept, and
        // open sessions are left alone.
        return has_slot(slotID) ? CKR_OK : CKR_SLOT_ID_INVALID;
    });
}

static CK_RV tm_C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved)
{
    // Worked out before run() is entered, because run() itself takes the negated value as its last
    // argument, next to the lambda.
    bool blocking = !(flags & CKF_DONT_BLOCK);
    return run(
        ID(C_WaitForSlotEvent),
        [&] {
            Line("C_WaitForSlotEvent").hex("flags", flags).ptr("slot", pSlot).ptr("reserved", pReserved).write();
            // Checked before the wait, so a null pointer is refused at once and not after the full
            // timeout.
            if (!pSlot)
                return CKR_ARGUMENTS_BAD;
            CK_RV rv = wait_for_event(flags);
            // The slot is stored only for an event that happened; after CKR_NO_EVENT or an ended
            // wait the caller's variable is untouched.
            if (rv == CKR_OK)
                *pSlot = event_slot();
            return rv;
        },
        !blocking);
}

static CK_RV tm_C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                              CK_SESSION_HANDLE_PTR phSession)
{
    return run(ID(C_OpenSession), [&] {
        Line("C_OpenSession")
            .hex("slot", slotID)
            .hex("flags", flags)
            .ptr("app", pApplication)
            .ptr("notify", (const void *)Notify)
            .ptr("session", phSession)
            .write();
        if (!has_slot(slotID))
            return CKR_SLOT_ID_INVALID;
        if (!phSession)
            return CKR_ARGUMENTS_BAD;
        // PKCS #11 requires this flag in every C_OpenSession call. The checks all come before
        // open_session(), so a refused call opens nothing.
        if (!(flags & CKF_SERIAL_SESSION))
            return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
        *phSession = open_session(slotID, flags);
        return CKR_OK;
    });
}

static CK_RV tm_C_CloseSession(CK_SESSION_HANDLE hSession)
{
    return run(ID(C_CloseSession), [&] {
        Line("C_CloseSession").num("session", hSession).write();
        // The result of close_session() decides, so a handle it does not accept gives
        // CKR_SESSION_HANDLE_INVALID.
        return close_session(hSession) ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
    });
}

static CK_RV tm_C_CloseAllSessions(CK_SLOT_ID slotID)
{
    return run(ID(C_CloseAllSessions), [&] {
        Line("C_CloseAllSessions").hex("slot", slotID).write();
        // An unknown slot is an error, while a known slot gives CKR_OK whether or not it has
        // sessions.
        if (!has_slot(slotID))
            return CKR_SLOT_ID_INVALID;
        close_all_sessions(slotID);
        return CKR_OK;
    });
}

static CK_RV tm_C_GetFunctionStatus(CK_SESSION_HANDLE hSession)
{
    return run(ID(C_GetFunctionStatus), [&] {
        Line("C_GetFunctionStatus").num("session", hSession).write();
        // The handle is written but not looked up, so the lambda gives CKR_OK for an unknown one
        // too. C_CancelFunction does the same.
        return CKR_OK;
    });
}

static CK_RV tm_C_CancelFunction(CK_SESSION_HANDLE hSession)
{
    return run(ID(C_CancelFunction), [&] {
        Line("C_CancelFunction").num("session", hSession).write();
        return CKR_OK;
    });
}

static CK_RV tm_C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
{
    return run(ID(C_GetSessionInfo), [&] {
        Line("C_GetSessionInfo").num("session", hSession).ptr("info", pInfo).write();
        Session s;
        // The handle is checked before pInfo, and s may be read only after session() has
        // succeeded.
        if (!session(hSession, &s))
            return CKR_SESSION_HANDLE_INVALID;
        if (!pInfo)
            return CKR_ARGUMENTS_BAD;
        pInfo->slotID = s.slot;
        // The state follows the flag given at opening: with CKF_RW_SESSION it is a read/write
        // public session, else a read-only one. It stays public after C_Login.
        pInfo->state = (s.flags & CKF_RW_SESSION) ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
        pInfo->flags = s.flags;
        pInfo->ulDeviceError = 0;
        return CKR_OK;
    });
}

static CK_RV tm_C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    return run(ID(C_InitPIN), [&] {
        Line("C_InitPIN").num("session", hSession).secret("pin", pPin, ulPinLen).write();
        // No PIN is kept, so neither this call nor C_SetPIN changes what C_Login accepts.
        return CKR_OK;
    });
}

static CK_RV tm_C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                         CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen)
{
    return run(ID(C_SetPIN), [&] {
        Line("C_SetPIN")
            .num("session", hSession)
            .secret("old", pOldPin, ulOldLen)
            .secret("new", pNewPin, ulNewLen)
            .write();
        return CKR_OK;
    });
}

static CK_RV tm_C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                    CK_ULONG_PTR pulOperationStateLen)
{
    return run(ID(C_GetOperationState), [&] {
        Line("C_GetOperationState")
            .num("session", hSession)
            .out("state", pOperationState, pulOperationStateLen)
            .write();
        // The state is 16 bytes from fill_bytes() and does not depend on the session or on an
        // operation in progress.
        return put_bytes(ID(C_GetOperationState), fill_bytes(16), pOperationState, pulOperationStateLen);
    });
}

static CK_RV tm_C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                                    CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey,
                                    CK_OBJECT_HANDLE hAuthenticationKey)
{
    return run(ID(C_SetOperationState), [&] {
        Line("C_SetOperationState")
            .num("session", hSession)
            .bytes("state", pOperationState, ulOperationStateLen)
            .num("enckey", hEncryptionKey)
            .num("authkey", hAuthenticationKey)
            .write();
        // The state and both keys are written and then dropped; they need not come from
        // C_GetOperationState.
        return CKR_OK;
    });
}

static CK_RV tm_C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    return run(ID(C_Login), [&] {
        Line("C_Login").num("session", hSession).num("user", userType).secret("pin", pPin, ulPinLen).write();
        // Made with true where tm_C_Initialize passes false, and held until the lambda returns.
        // The user type and PIN are not checked, so the lambda answers CKR_OK for any of them.
        TokenAccess writing("C_Login", true);
        return CKR_OK;
    });
}

static CK_RV tm_C_Logout(CK_SESSION_HANDLE hSession)
{
    return run(ID(C_Logout), [&] {
        Line("C_Logout").num("session", hSession).write();
        // There is no login state to clear, so a logout without a login succeeds as well.
        return CKR_OK;
    });
}

} // extern "C"

namespace testmod {

void add_general_entries(CK_FUNCTION_LIST *list)
{
// Pastes tm_ in front of the name, so a list member and its function must share the PKCS #11 name.
// A new entry needs its own SET line below, or its member is left as it was.
#define SET(name) list->name = tm_##name;
    SET(C_Initialize)
    SET(C_Finalize)
    SET(C_GetInfo)
    SET(C_GetSlotList)
    SET(C_GetSlotInfo)
    SET(C_GetTokenInfo)
    SET(C_GetMechanismList)
    SET(C_GetMechanismInfo)
    SET(C_InitToken)
    SET(C_WaitForSlotEvent)
    SET(C_OpenSession)
    SET(C_CloseSession)
    SET(C_CloseAllSessions)
    SET(C_GetFunctionStatus)
    SET(C_CancelFunction)
    SET(C_GetSessionInfo)
    SET(C_InitPIN)
    SET(C_SetPIN)
    SET(C_GetOperationState)
    SET(C_SetOperationState)
    SET(C_Login)
    SET(C_Logout)
#undef SET
}

/* The 3.0 list's C_GetInfo says 3.0 (one left out stays out). */
void add_general_entries_3_0(CK_FUNCTION_LIST_3_0 *list)
{
    // Has to run after the list got its C_GetInfo: a member that is still null is taken as left
    // out and is not filled in.
    if (list->C_GetInfo)
        list->C_GetInfo = tm_C_GetInfo_3_0;
}

} // namespace testmod
