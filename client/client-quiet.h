/*
 * When the client keeps a failed C_Initialize to itself.
 *
 * p11-kit loads every registered module into every program that uses it
 * (p11tool, p11-kit list-modules, whatever loads p11-kit-proxy), and such a
 * program skips a module whose C_Initialize fails without saying so.  On a
 * host where the client is registered but no daemon was asked for, a line
 * from the client in each of those programs would only be noise.  A
 * program that loads the client by its own path, or a user who named a
 * daemon in PKCS11_DAEMON_SOCKET, wants to hear why nothing works.
 */
#ifndef TRV_CLIENT_QUIET_H
#define TRV_CLIENT_QUIET_H

namespace trv_client {

/* Whether a C_Initialize that cannot reach the daemon says nothing: no
 * address was configured (`configured` false) and p11-kit's library is in
 * the process, which is so whenever p11-kit's registry loaded the client. */
bool unreachable_daemon_is_quiet(bool configured);

} // namespace trv_client

#endif
