/*
 * What the test module's functions share: the settings, the initialisation
 * flag, the sessions and handles, the frame every call runs in, and the
 * two-call convention for outputs.
 */
#ifndef TESTMOD_STATE_H
#define TESTMOD_STATE_H

#include "testmod-config.h"
#include "testmod-record.h"

namespace testmod {

/* The settings in force.  Changed only by load_config, which runs while the
 * module is not initialised, so calls read them without a lock. */
const Config &config();
void load_config();

bool initialized();
void set_initialized(bool on);

/* Marks one call in flight for the overlap detector and holds the call for
 * the configured delay.  A blocking C_WaitForSlotEvent is not counted: the
 * daemon lets other calls run while one waits. */
class InFlight {
  public:
    InFlight(int id, bool counted);
    ~InFlight();
    InFlight(const InFlight &) = delete;
    InFlight &operator=(const InFlight &) = delete;

  private:
    bool counted_;
};

/* With TRV_TESTMOD_TOKEN_DIR, the token as a store of files that the
 * module's instances in several processes share, as SoftHSM2's is: for its
 * life, a C_Initialize reads it (`writing` false) and a login writes it,
 * each for TRV_TESTMOD_TOKEN_MS.  Each leaves a mark in the directory
 * meanwhile; one that meets the other kind's mark of another process
 * records "OVERLAP <function> read the token while another process wrote
 * it" (or "wrote ... read"). */
class TokenAccess {
  public:
    TokenAccess(const char *function, bool writing);
    ~TokenAccess();
    TokenAccess(const TokenAccess &) = delete;
    TokenAccess &operator=(const TokenAccess &) = delete;

  private:
    void check();
    std::string function_;
    bool writing_;
    std::string mark_;
    int store_ = -1;
};

/* With TRV_TESTMOD_TOKEN_DIR and TRV_TESTMOD_STORE_LOCK, a call that reads
 * the token's files without changing them: it holds a shared record lock
 * on the store (dir/store.lock) for TRV_TESTMOD_TOKEN_MS, which a
 * C_Initialize (exclusive) waits for, as SoftHSM2's file locks do. */
class StoreRead {
  public:
    StoreRead();
    ~StoreRead();
    StoreRead(const StoreRead &) = delete;
    StoreRead &operator=(const StoreRead &) = delete;

  private:
    int store_ = -1;
};

/* The frame of every entry: the body's code, replaced by the configured one
 * (TRV_TESTMOD_RV); no exception leaves the module. */
/* After the call's work and its record line: what TRV_TESTMOD_SLOW asks. */
void take_slow_time(int id);

template <typename Body> CK_RV run(int id, Body &&body, bool counted = true) noexcept
{
    try {
        InFlight flight(id, counted);
        CK_RV rv = body();
        take_slow_time(id);
        const Config &c = config();
        if (c.rv[id])
            rv = *c.rv[id];
        if (c.record_rv)
            record(std::string(function_name(id)) + " rv=" + hex_number(rv));
        return rv;
    } catch (...) {
        return CKR_HOST_MEMORY;
    }
}

/* `n` fill bytes. */
Bytes fill_bytes(CK_ULONG n);
/* Gives `natural` (or TRV_TESTMOD_OUTLEN fill bytes) through an output buffer
 * by the two-call convention, or overstated when so configured. */
CK_RV put_bytes(int id, const Bytes &natural, CK_BYTE_PTR out, CK_ULONG_PTR out_len);
/* The same for a list of CK_ULONG. */
CK_RV put_ulongs(int id, const std::vector<CK_ULONG> &natural, CK_ULONG_PTR out, CK_ULONG_PTR count);

bool has_slot(CK_SLOT_ID slot);

struct Session {
    CK_SLOT_ID slot = 0;
    CK_FLAGS flags = 0;
};
CK_SESSION_HANDLE open_session(CK_SLOT_ID slot, CK_FLAGS flags);
/* False for a handle that is not open. */
bool session(CK_SESSION_HANDLE h, Session *out);
bool close_session(CK_SESSION_HANDLE h);
void close_all_sessions(CK_SLOT_ID slot);
CK_ULONG session_count(CK_SLOT_ID slot);
void forget_sessions();
/* Starts a search of `n` objects on the session; then takes up to `max`. */
void find_start(CK_SESSION_HANDLE h, CK_ULONG n);
CK_ULONG find_take(CK_SESSION_HANDLE h, CK_ULONG max, CK_ULONG *remaining_before);

CK_OBJECT_HANDLE new_object();

} // namespace testmod

#endif
