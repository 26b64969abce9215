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
 * application, yet never while such a call runs:
 *
 *   C_Initialize in a worker          exclusive
 *   a call that may change the token  shared (among all the workers)
 *
 * It is a POSIX record lock on one byte of a memfd the main process makes
 * and hands every worker: the kernel lets go of what a worker held when it
 * dies, and the lock is per process, so the workers need no descriptor of
 * their own.  A worker's threads share its hold, counted here.
 */
#ifndef TRV_DAEMON_TOKEN_LOCK_H
#define TRV_DAEMON_TOKEN_LOCK_H

#include "trv-pkcs11.h"

/* The main process: the lock's descriptor (close-on-exec, at or above
 * `lowest`), or -1 after a warning; workers then initialise only when
 * nothing else is served (supervisor.cpp). */
int daemon_token_lock_create(int lowest);

/* A worker: takes the lock at `fd` for its calls.  False when `fd` is not
 * one. */
bool daemon_token_lock_join(int fd);

/* Whether this worker has the lock. */
bool daemon_token_lock_joined(void);

/* Holds the lock exclusively for its life (no-op without the lock): around
 * a worker's C_Initialize. */
class TokenReadGuard {
public:
    TokenReadGuard();
    ~TokenReadGuard();
    TokenReadGuard(const TokenReadGuard &) = delete;
    TokenReadGuard &operator=(const TokenReadGuard &) = delete;
};

/* `module`'s functions with every call that may change the token made
 * under the shared lock; `module` itself without the lock.  Once per
 * process. */
CK_FUNCTION_LIST_PTR daemon_token_locked_functions(CK_FUNCTION_LIST_PTR module);

#endif
