/*
 * The entry points that do more than forward one call: initialisation and
 * finalisation, the application's own sessions, the wait for slot events,
 * and the function list.
 */
#include "client-entry.h"
#include "client-daemons.h"
#include "client-quiet.h"
#include "spin.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

#include <mutex>

using namespace trv_client;

namespace {

/* One line on standard error, the client's only diagnostic channel: an
 * application may use standard output for its own data. */
void report(const char *what, const std::string &detail)
{
    fprintf(stderr, "trv-rpc-client: %s%s\n", what, detail.c_str());
}

CK_RV check_initialize_args(CK_VOID_PTR init_args)
{
    if (!init_args)
        return CKR_OK;
    const CK_C_INITIALIZE_ARGS *args = static_cast<const CK_C_INITIALIZE_ARGS *>(init_args);
    /* The client takes no configuration string: an application's (NSS
     * passes a module's "parameters" here) would be meant for the module
     * the daemon serves, which the daemon initialised with its own
     * (PKCS11_DAEMON_MODULE_ARGS) long before. */
    if (args->pReserved)
        return CKR_ARGUMENTS_BAD;
    /* The mutex callbacks come all together or not at all.  The client
     * itself always locks with the system's primitives, which is allowed
     * whether or not CKF_OS_LOCKING_OK is set. */
    int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
    if (given != 0 && given != 4)
        return CKR_ARGUMENTS_BAD;
    return CKR_OK;
}

/* A fresh identifier per initialisation: the daemon tells applications
 * apart by it. */
bool draw_appid(uint64_t *appid)
{
    unsigned char *at = reinterpret_cast<unsigned char *>(appid);
    size_t got = 0;
    while (got < sizeof(*appid)) {
        ssize_t n = getrandom(at + got, sizeof(*appid) - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        got += (size_t)n;
    }
    return true;
}

/* Why the daemon at `address` could not be used, in one line unless that
 * is to be quiet; `configured` tells whether the address came from
 * PKCS11_DAEMON_SOCKET or is the packaged daemon's.  The code for it. */
CK_RV report_open_failure(const DaemonAddress &address, bool configured, const OpenResult &result)
{
    if (result.failure == OpenFailure::Memory)
        return CKR_HOST_MEMORY;
    CK_RV rv = result.failure == OpenFailure::Handshake ? result.daemon_rv : CKR_DEVICE_ERROR;
    if (unreachable_daemon_is_quiet(configured))
        return rv;
    std::string at = address.text + (configured ? "" : " (the packaged daemon's socket; PKCS11_DAEMON_SOCKET names "
                                                       "another daemon)");
    if (result.failure == OpenFailure::Connect)
        report("cannot reach the PKCS #11 daemon at ", at + ": " + result.why);
    else if (result.failure == OpenFailure::Tls)
        report("no TLS connection to the PKCS #11 daemon at ", at + ": " + result.why);
    else
        report("the PKCS #11 daemon at ", at + " did not accept the handshake");
    return rv;
}

/* The first connection to the daemon. */
CK_RV connect_first(const DaemonAddress &address, bool configured, uint64_t appid, Connection **out)
{
    OpenResult result;
    *out = connection_open(address, appid, &result);
    if (result.failure == OpenFailure::None)
        return CKR_OK;
    return report_open_failure(address, configured, result);
}

void finalize_at_exit();

/*
 * At exit, OpenSSL cleans itself up in a handler that it registered when
 * it was first used, and this module's destructor runs after every such
 * handler: too late to close the application's sessions over TLS.  A
 * handler registered after OpenSSL's runs before it.
 */
void finalize_before_openssl_ends()
{
    static std::once_flag once;
    std::call_once(once, [] { atexit(finalize_at_exit); });
}

/* Where the daemon is and how to reach it, from the environment (the
 * packaged daemon's socket where PKCS11_DAEMON_SOCKET is not set, which
 * `configured` then tells); false after the reason was reported. */
/* One address of PKCS11_DAEMON_SOCKET, `whole` (null without it); false
 * after the reason was reported, with the variable's whole value. */
bool read_one_address(const char *text, const char *whole, DaemonAddress *address)
{
    std::string why;
    if (!parse_daemon_address(text ? text : kPackagedDaemonSocket, address, &why)) {
        std::string named = whole ? std::string("=\"") + whole + "\"" : std::string();
        if (whole && strcmp(whole, text) != 0)
            why = "\"" + std::string(text) + "\": " + why;
        report("PKCS11_DAEMON_SOCKET", named + " does not name the daemon: " + why +
                                           "; set it to tcp://HOST:PORT, tls://HOST:PORT, the daemon's socket "
                                           "file (its path or unix:path=FILE) or the directory that holds "
                                           "socket.pkcs11");
        return false;
    }
    if (address->is_tls) {
        address->tls = client_tls_create(*address, &why);
        if (!address->tls) {
            report("tls://: ", why);
            return false;
        }
        finalize_before_openssl_ends();
    }
    if (!parse_daemon_timeout(secure_getenv("PKCS11_DAEMON_TIMEOUT"), address, &why)) {
        report("", why);
        return false;
    }
    return true;
}

/* Where the daemons are, from the environment (the packaged daemon's
 * socket where PKCS11_DAEMON_SOCKET is not set, which `configured` then
 * tells); false after the reason was reported. */
bool read_daemon_addresses(std::vector<DaemonAddress> *addresses, bool *configured)
{
    std::string why;
    const char *text = secure_getenv("PKCS11_DAEMON_SOCKET");
    *configured = text != nullptr;
    std::vector<std::string> words = text ? split_daemon_list(text) : std::vector<std::string>();
    if (words.size() <= 1) {
        addresses->resize(1);
        if (!read_one_address(words.empty() ? text : words[0].c_str(), text, &addresses->front()))
            return false;
    } else {
        addresses->resize(words.size());
        for (size_t i = 0; i < words.size(); ++i)
            if (!read_one_address(words[i].c_str(), text, &(*addresses)[i]))
                return false;
    }
    const char *spin = secure_getenv("PKCS11_DAEMON_SPIN");
    unsigned spin_us = TRV_SPIN_DEFAULT_US;
    if (spin && !trv_spin_parse(spin, &spin_us, &why)) {
        report("PKCS11_DAEMON_SPIN: ", why);
        return false;
    }
    trv_spin_set_cap(spin_us);
    return true;
}

/*
 * The connection the process's last C_Finalize kept, when its worker still
 * waits on it: the handshake on it initialises the worker's module again,
 * and the application goes on with the same identifier and worker.  False
 * (the connection closed) when there is none for this process, its daemon
 * is no longer among `addresses`, or anything fails: the worker's wait
 * passed, the daemon restarted.  The caller then starts afresh, but for
 * a daemon that did not answer within PKCS11_DAEMON_TIMEOUT, named in
 * `silent` (else addresses.size()): C_Initialize waits that long once.
 */
bool initialize_on_kept(const std::vector<DaemonAddress> &addresses, size_t *silent)
{
    *silent = addresses.size();
    uint64_t appid;
    std::string address;
    Connection *kept = state_take_kept(&appid, &address);
    if (!kept)
        return false;
    size_t chosen = 0;
    while (chosen < addresses.size() && addresses[chosen].text != address)
        ++chosen;
    /* Nothing may arrive on it but its end. */
    struct pollfd p = {kept->fd, POLLIN | POLLRDHUP, 0};
    if (chosen == addresses.size() || poll(&p, 1, 0) != 0) {
        connection_close(kept);
        return false;
    }
    kept->timeout_ms = addresses[chosen].timeout_ms;
    if (connection_handshake_again(kept) != CKR_OK) {
        if (connection_out_of_time(kept))
            *silent = chosen;
        connection_close(kept);
        return false;
    }
    state_finish_initialize(true, addresses, chosen, appid, kept);
    return true;
}

CK_RV initialize()
{
    std::vector<DaemonAddress> addresses;
    bool configured = false;
    if (!read_daemon_addresses(&addresses, &configured))
        return CKR_GENERAL_ERROR;
    size_t silent;
    if (initialize_on_kept(addresses, &silent))
        return CKR_OK;
    uint64_t appid;
    if (!draw_appid(&appid)) {
        report("cannot draw an application identifier: ", strerror(errno));
        return CKR_GENERAL_ERROR;
    }
    /* The daemon the id chooses, or the next that answers. */
    Connection *first = nullptr;
    size_t chosen = first_daemon_for(appid, addresses.size());
    CK_RV rv = CKR_DEVICE_ERROR;
    for (size_t k = 0; k < addresses.size() && rv != CKR_OK; ++k) {
        size_t i = (chosen + k) % addresses.size();
        OpenResult unanswered;
        unanswered.failure = OpenFailure::Handshake;
        unanswered.daemon_rv = CKR_DEVICE_ERROR;
        rv = i == silent ? report_open_failure(addresses[i], configured, unanswered)
                         : connect_first(addresses[i], configured, appid, &first);
        if (rv == CKR_OK)
            chosen = i;
    }
    if (rv != CKR_OK)
        return rv;
    state_finish_initialize(true, addresses, chosen, appid, first);
    return CKR_OK;
}

/* Whether a C_CloseSession answer means the session is gone. */
bool session_is_gone(CK_RV rv)
{
    return rv == CKR_OK || rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED;
}

CK_RV close_one_session(CK_SESSION_HANDLE session)
{
    CK_RV rv = forward<TRV_RPC_CALL_C_CloseSession>(std::make_tuple(U{session}));
    if (session_is_gone(rv))
        sessions_remove(session);
    return rv;
}

/* Closes `sessions` one by one; the first failure is the result.  Stops
 * when the daemon cannot be reached: every further attempt would fail the
 * same way. */
CK_RV close_sessions(const std::vector<CK_SESSION_HANDLE> &sessions)
{
    CK_RV result = CKR_OK;
    for (CK_SESSION_HANDLE session : sessions) {
        CK_RV rv = close_one_session(session);
        if (!session_is_gone(rv) && result == CKR_OK)
            result = rv;
        if (rv == CKR_DEVICE_ERROR)
            break;
    }
    return result;
}

/* A blocking wait runs on a connection no other call can borrow; C_Finalize
 * shuts it down to end the wait. */
CK_RV wait_for_slot_event(CK_FLAGS flags, CK_SLOT_ID_PTR slot)
{
    return forward_interruptible<TRV_RPC_CALL_C_WaitForSlotEvent>(std::make_tuple(U{flags}),
                                                                  std::make_tuple(OutU{slot}));
}

/* The protocol's C_Finalize on `c`, whose daemon agreed to
 * TRV_RPC_FEATURE_REINIT: the worker finalises the application's module.
 * True when it did. */
bool finalize_module_on(Connection *c)
{
    connection_start_call(c);
    if (!trv_rpc_message_prep(c->req, TRV_RPC_CALL_C_Finalize, TRV_RPC_REQUEST))
        return false;
    bool answered = connection_exchange(c);
    trv_rpc_message_reset(c->req);
    return answered && trv_rpc_message_parse(c->resp, TRV_RPC_RESPONSE) &&
           c->resp->call_id == TRV_RPC_CALL_C_Finalize;
}

/*
 * Ends this application's sessions and closes its connections.  Where the
 * daemon agreed to TRV_RPC_FEATURE_REINIT one connection is kept, and the
 * protocol's C_Finalize on it has the worker finalise the application's
 * module, which ends the sessions and the login there and then, as the
 * module loaded in the process would; the process's next C_Initialize
 * comes back on it (initialize_on_kept).  When the process is ending
 * (`coming_back` false) that connection is closed with the others: the
 * worker, whose module is the application's alone, finalises it at its
 * own end, and the process waits for nothing.
 */
CK_RV finalize(bool coming_back)
{
    std::vector<CK_SESSION_HANDLE> sessions;
    Connection *kept = nullptr;
    CK_RV rv = state_begin_finalize(&sessions, &kept);
    if (rv != CKR_OK)
        return rv;
    try {
        /* Anywhere else (the module of every client, a daemon that does not
         * know the feature, no idle connection to keep) the protocol's
         * C_Finalize would close every application's sessions: they are
         * closed one by one. */
        if (!kept)
            close_sessions(sessions);
    } catch (...) {
        state_finish_finalize();
        throw;
    }
    /* The other connections are closed first, and the slot-event waits
     * end as always. */
    state_finish_finalize();
    if (!kept)
        return CKR_OK;
    if (coming_back && finalize_module_on(kept))
        state_keep(kept);
    else
        connection_close(kept);
    return CKR_OK;
}

} // namespace

TRV_EXPORT CK_RV C_Initialize(CK_VOID_PTR pInitArgs)
{
    return guarded([&] {
        CK_RV rv = check_initialize_args(pInitArgs);
        if (rv != CKR_OK)
            return rv;
        rv = state_begin_initialize();
        if (rv != CKR_OK)
            return rv;
        rv = CKR_GENERAL_ERROR;
        try {
            rv = initialize();
        } catch (...) {
            state_finish_initialize(false, {}, 0, 0, nullptr);
            throw;
        }
        if (rv != CKR_OK)
            state_finish_initialize(false, {}, 0, 0, nullptr);
        return rv;
    });
}

TRV_EXPORT CK_RV C_Finalize(CK_VOID_PTR pReserved)
{
    return guarded([&] {
        if (!state_is_initialized())
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        if (pReserved)
            return CKR_ARGUMENTS_BAD;
        return finalize(true);
    });
}

namespace {

/* The protocol code warns on standard output, which inside an application
 * is the application's: the client module keeps quiet and reports through
 * its return codes alone. */
__attribute__((constructor)) void keep_protocol_code_quiet()
{
    trv_rpc_log_quiet = true;
}

/* An application that ends without C_Finalize would leave its sessions,
 * and with them the token's login state, in the module that every
 * application of the daemon shares; loaded directly, the module would have
 * ended with the process.  So a normal exit (or unloading the client)
 * closes this application's sessions as C_Finalize does (a worker of its
 * own ends with its connections). */
void finalize_at_exit()
{
    if (state_is_initialized())
        guarded([] { return finalize(false); });
    /* The worker waits for no process that has gone. */
    state_forget_kept();
    client_tls_forget();
}

__attribute__((destructor)) void finalize_when_unloaded()
{
    finalize_at_exit();
}

} // namespace

TRV_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                               CK_SESSION_HANDLE_PTR phSession)
{
    return guarded([&] {
        if (!phSession)
            return arguments_bad();
        CK_SESSION_HANDLE session;
        CK_RV rv = forward<TRV_RPC_CALL_C_OpenSession>(std::make_tuple(U{slotID}, U{flags}),
                           std::make_tuple(OutU{&session}));
        if (rv == CKR_OK) {
            sessions_add(session, SessionRecord{slotID, pApplication, Notify});
            *phSession = session;
        }
        return rv;
    });
}

TRV_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE hSession)
{
    return guarded([&] { return close_one_session(hSession); });
}

/*
 * Closes this application's sessions on the slot, one by one.  The
 * protocol's C_CloseAllSessions would close every application's.
 */
TRV_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slotID)
{
    return guarded([&] {
        if (!state_is_initialized())
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        std::vector<CK_SESSION_HANDLE> sessions = sessions_on_slot(slotID);
        if (!sessions.empty())
            return close_sessions(sessions);
        /* Nothing to close; the slot id is still checked, as the module
         * would check it. */
        CK_SLOT_INFO info;
        return forward<TRV_RPC_CALL_C_GetSlotInfo>(std::make_tuple(U{slotID}),
                       std::make_tuple(OutInfo<CK_SLOT_INFO>{&info}));
    });
}

TRV_EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved)
{
    return guarded([&] {
        if (!pSlot || pReserved)
            return arguments_bad();
        if (flags & CKF_DONT_BLOCK)
            return forward<TRV_RPC_CALL_C_WaitForSlotEvent>(std::make_tuple(U{flags}),
                           std::make_tuple(OutU{pSlot}));
        return wait_for_slot_event(flags, pSlot);
    });
}
