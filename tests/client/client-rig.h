/*
 * What the client module's tests stand on, beside the test support library
 * (temporary directories, the daemon on one of the client's transports in
 * test-daemon.h, token stores): the client module loaded into the test
 * process with dlopen, the helper application, and a capture of standard
 * error.
 *
 * Every wait has a time limit; a failed step throws std::runtime_error with
 * the reason.
 */
#ifndef TRV_CLIENT_RIG_H
#define TRV_CLIENT_RIG_H

#include "trv-pkcs11.h"

#include "support-files.h"
#include "test-daemon.h"

#include <map>
#include <string>
#include <vector>

namespace client_rig {

using trv_test::Env;
using trv_test::eventually;
using trv_test::read_text;
using trv_test::sleep_ms;
using trv_test::split_lines;
using trv_test::TempDir;
using trv_test::TestDaemon;
using trv_test::Transport;

/* The client module, loaded once for the whole test process. */
CK_FUNCTION_LIST_PTR client();
/* Its interface "PKCS 11" 3.0, from its C_GetInterface. */
CK_FUNCTION_LIST_3_0 *client_v3();
/* The client's own function of that name (C_GetInterface ...). */
void *client_symbol(const char *name);

/* Sets or, for a null value, removes PKCS11_DAEMON_SOCKET. */
void point_client_at(const char *address);

/* Runs `body` with file descriptor 2 redirected; returns what it wrote. */
template <typename Body> std::string capture_stderr(Body &&body);
int begin_stderr_capture();
std::string end_stderr_capture(int saved);

template <typename Body> std::string capture_stderr(Body &&body)
{
    int saved = begin_stderr_capture();
    body();
    return end_stderr_capture(saved);
}

/* Runs the helper application (tests/client/client-app.cpp) with `args`
 * and the environment of this process plus `env`; its exit status, or -1
 * when it did not end within the limit.  Its output is in `output`. */
int run_app(const std::vector<std::string> &args, std::string *output, int limit_ms = 20000);

} // namespace client_rig

#endif
