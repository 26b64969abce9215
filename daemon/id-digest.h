/*
 * An application id as the daemon's log shows it.  Over TCP the id is
 * what a client needs to reach an application's sessions and login, so
 * the log never holds it whole: a short digest tells applications apart
 * in the log without giving anyone the id.
 */
#ifndef TRV_DAEMON_ID_DIGEST_H
#define TRV_DAEMON_ID_DIGEST_H

#include <stdint.h>
#include <string>

/* The first 32 bits of the id's SHA-256, as 8 hex digits. */
std::string daemon_id_digest(uint64_t appid);

#endif
