/*
 * What the measured operations need on the token: an ECDSA P-256 key pair,
 * an RSA-2048 key pair, an AES-256 key, and 1,000 data objects with one
 * common label.  They are token objects, created once and found again by
 * label by every process that opens the token (the benchmark itself and the
 * daemons), since object handles are only valid in the process that got
 * them.
 */
#ifndef TRV_BENCH_FIXTURE_H
#define TRV_BENCH_FIXTURE_H

#include "trv-pkcs11.h"

namespace trv_bench {

constexpr CK_ULONG kDataObjects = 1000;
extern const char kDataLabel[];

struct Keys {
    CK_OBJECT_HANDLE ec_private = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE rsa_private = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE aes = CK_INVALID_HANDLE;
};

/* Creates whatever of the fixture the token lacks; `session` is a logged-in
 * read-write session.  Returns the number of objects created. */
int ensure_fixture(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session);

/* The keys as this process sees them; throws SetupError when one is missing. */
Keys find_keys(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session);

} // namespace trv_bench

#endif
