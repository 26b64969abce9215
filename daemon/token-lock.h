/*
 * The lock between a daemon's workers that keeps a module's initialisation
 * apart from every call that may change the token.
 *
 * Some modules read the token at C_Initialize and keep what they read
 * (SoftHSM2's file store loses a token whose file another process rewrites
 * while it is read, as a login does).  Each worker is a process with its own
 * instance of the module, so a spare that initialises while another
 * application's worker logs in may be handed to the next application with
 * the token gone.  With this lock a spare initialises at once, ahead of its
 * application, yet never while such a call runs.  It has two groups, each
 * shared among its members, the two excluding each other:
 *
 *   C_Initialize in a worker          the initialisers
 *   a call that may change the token  the changers
 *
 * so spares initialise side by side while nothing changes the token, and
 * the workers' calls run side by side while no spare initialises.  A call
 * that makes only session objects (CKA_TOKEN false, or left out where the
 * object's default is a session object) changes no token and takes no
 * lock: a long key generation of a session key holds no spare back.
 *
 * It is made of POSIX record locks on three bytes of a memfd the main
 * process makes and hands every worker: the kernel lets go of what a
 * worker held when it dies, and the lock is per process, so the workers
 * need no descriptor of their own.  A worker's threads share its hold,
 * counted here.  Whoever enters a group takes the turn (byte 1) first and
 * keeps it while the other group empties, so neither group starves the
 * other: a stream of changers holds a spare back only until those inside
 * when it came have finished.  A spare keeps the turn for at most
 * kTokenLockTurnMs, then lets the changers by and tries again, so that a
 * long call that changes the token never holds the others' calls back.
 *
 * The memfd's page also holds who is in either group, since when and in
 * which call, for the health endpoint to name a hold that lasts.
 */
#ifndef TRV_DAEMON_TOKEN_LOCK_H
#define TRV_DAEMON_TOKEN_LOCK_H

#include "trv-pkcs11.h"

#include <signal.h>
#include <stdint.h>
#include <sys/types.h>

/* The longest a spare keeps the turn waiting for the changers to finish,
 * and how long a hold lasts before the health endpoint names it while a
 * spare waits for it. */
constexpr int kTokenLockTurnMs = 1000;

/* One process in one of the groups: the call (a TRV_RPC_CALL_ id) it has
 * been in longest and since when (CLOCK_MONOTONIC nanoseconds); pid 0 for
 * a free entry. */
struct TokenLockHolder {
    pid_t pid;
    int call;
    int64_t since;
};

struct TokenLockRecord;

/* The main process: the lock's descriptor (close-on-exec, at or above
 * `lowest`), or -1 after a warning; workers then initialise only when
 * nothing else is served (supervisor.cpp).  `record` gets the page of
 * holders, mapped. */
int daemon_token_lock_create(int lowest, TokenLockRecord **record);
/* The holder that has held longest (false when none does). */
bool daemon_token_lock_longest(const TokenLockRecord *record, TokenLockHolder *out);
/* A worker that ended holds nothing: its entry is cleared. */
void daemon_token_lock_forget(TokenLockRecord *record, pid_t pid);

/* A worker: takes the lock at `fd` for its calls.  False when `fd` is not
 * one. */
bool daemon_token_lock_join(int fd);

/* Whether this worker has the lock. */
bool daemon_token_lock_joined(void);

/* Holds the initialisers' side for its life (at once without the lock):
 * around a worker's C_Initialize.  While the changers finish it watches
 * `control` and the stop signals (unblocked in `wait_mask`): held() is
 * false when the channel closed or a stop came first. */
class TokenReadGuard {
public:
    TokenReadGuard(int control, const sigset_t *wait_mask);
    ~TokenReadGuard();
    bool held() const { return held_; }
    TokenReadGuard(const TokenReadGuard &) = delete;
    TokenReadGuard &operator=(const TokenReadGuard &) = delete;

private:
    bool held_ = false;
};

/* `module`'s functions with every call that may change the token made
 * under the changers' side; `module` itself without the lock.  Once per
 * process. */
CK_FUNCTION_LIST_PTR daemon_token_locked_functions(CK_FUNCTION_LIST_PTR module);

#endif
