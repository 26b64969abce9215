/*
 * A list of daemons in PKCS11_DAEMON_SOCKET, for applications that reach
 * several daemons without a proxy: addresses separated by blanks.  An
 * application starts at the one its id chooses, so that all its
 * connections (and its sessions and login) meet in one daemon, and moves
 * on along the list, wrapping round, at C_Initialize or when the chosen
 * one no longer answers.
 */
#ifndef TRV_CLIENT_DAEMONS_H
#define TRV_CLIENT_DAEMONS_H

#include <stddef.h>
#include <stdint.h>
#include <string>
#include <vector>

namespace trv_client {

/* The blank-separated words of `text`; one word for a single address. */
std::vector<std::string> split_daemon_list(const char *text);

/* Where application `appid` starts in a list of `count` daemons. */
size_t first_daemon_for(uint64_t appid, size_t count);

} // namespace trv_client

#endif
