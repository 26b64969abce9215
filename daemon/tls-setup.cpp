#include "tls-setup.h"

#include "tls-server.h"
#include "trv-rpc.h"

#include <stdio.h>
#include <sys/stat.h>

namespace {

TrvTlsFiles files_of(const DaemonSettings &s)
{
    return TrvTlsFiles{s.tls_cert, s.tls_key, s.tls_ca};
}

bool require(const std::string &value, const char *what)
{
    if (!value.empty())
        return true;
    fprintf(stderr, "tls:// needs %s\n", what);
    return false;
}

/* The key is the daemon's identity: readable by every user, it lets any
 * of them pose as the daemon. */
void warn_if_key_readable(const DaemonSettings &s)
{
    // With no separate key file set, the certificate file is the one examined.
    const std::string &key = s.tls_key.empty() ? s.tls_cert : s.tls_key;
    struct stat st;
    // Mode 0644 warns and 0640 does not, as only the bit for others is tested. A failed stat gives
    // no warning.
    if (stat(key.c_str(), &st) == 0 && (st.st_mode & S_IROTH))
        trv_rpc_warn("the TLS key file %s can be read by every user (mode %04o): anyone on this host can pose "
                     "as the daemon; chmod o-r it",
                     key.c_str(), (unsigned)(st.st_mode & 07777));
}

} // namespace

bool daemon_tls_wanted(const DaemonSettings &settings)
{
    // A string shorter than six characters simply compares unequal; the match is case-sensitive.
    return settings.socket.compare(0, 6, "tls://") == 0;
}

bool daemon_tls_prepare(const DaemonSettings &s)
{
    if (!daemon_tls_wanted(s)) {
        if (!s.tls_cert.empty() || !s.tls_key.empty() || !s.tls_ca.empty())
            trv_rpc_warn("the TLS settings are ignored: %s is not a tls:// address, and its connections are "
                         "not encrypted",
                         s.socket.c_str());
        return true;
    }
    // The first missing setting ends the check, so one is reported at a time. An empty key path is
    // let through.
    if (!require(s.tls_cert, "PKCS11_DAEMON_TLS_CERT (--tls-cert=FILE), the daemon's certificate") ||
        !require(s.tls_ca, "PKCS11_DAEMON_TLS_CA (--tls-ca=FILE), the CA of the clients' certificates"))
        return false;
    /* A context made and dropped here says now, not at the first
     * connection, that the files are wrong. */
    std::string why;
    SSL_CTX *check = trv_tls_context_new(TrvTlsRole::server, files_of(s), &why);
    if (!check) {
        fprintf(stderr, "tls://: %s\n", why.c_str());
        return false;
    }
    SSL_CTX_free(check);
    warn_if_key_readable(s);
    return true;
}

bool daemon_tls_serve_here(const DaemonSettings &settings, bool handshakes_only)
{
    if (!daemon_tls_wanted(settings))
        return true;
    std::string why;
    bool ok = handshakes_only ? trv_rpc_tls_serve_handshakes(files_of(settings), &why)
                              : trv_rpc_tls_serve(files_of(settings), &why);
    if (!ok) {
        fprintf(stderr, "tls://: %s\n", why.c_str());
        return false;
    }
    return true;
}
