/* The rig's token store and the daemon's child process. */
#include "softhsm-rig.h"

#include "test-pki.h"

#include <csignal>
#include <cstdlib>
#include <stdexcept>

namespace trv_softhsm {

Rig::~Rig()
{
    stop_daemon();
}

void Rig::start(const TokenSettings &token)
{
    token_ = std::make_unique<trv_test::SoftHsmToken>(dir_.file("store"), token);
    setenv("SOFTHSM2_CONF", token_->conf().c_str(), 1);
    daemon_ = std::make_unique<trv_test::DaemonProcess>(dir_.path());
    /* The default address: 127.0.0.1 on a port the system chooses, so that
     * tests running side by side never meet. */
    trv_test::Env env = token_->env();
    env["PKCS11_DAEMON_SOCKET"] = "tcp://127.0.0.1";
    const char *tls = getenv("TRV_SOFTHSM_TLS");
    if (tls && *tls) {
        /* A CA, the daemon's certificate and the client's, in the rig's
         * directory. */
        trv_test_pki::Pki pki = trv_test_pki::make_pki(dir_.path());
        env["PKCS11_DAEMON_SOCKET"] = "tls://127.0.0.1";
        env["PKCS11_DAEMON_TLS_CERT"] = pki.daemon.cert;
        env["PKCS11_DAEMON_TLS_KEY"] = pki.daemon.key;
        env["PKCS11_DAEMON_TLS_CA"] = pki.ca;
        tls_ = std::make_unique<trv_wire::TlsClient>(pki.client.cert, pki.client.key, pki.ca);
        if (!tls_->ok())
            throw std::runtime_error("TLS client: " + tls_->error());
    }
    if (!daemon_->start({TRV_SOFTHSM_MODULE}, env))
        throw std::runtime_error("cannot start the daemon");
    std::optional<std::string> where = daemon_->wait_listening(20000);
    if (!where)
        throw std::runtime_error("the daemon did not log its address in time: " + log_tail());
    address_ = *where;
}

bool Rig::open(trv_wire::Connection &c, uint64_t appid)
{
    return tls_ ? c.open_tls(address_, appid, *tls_) : c.open(address_, appid);
}

int Rig::stop_daemon()
{
    if (!daemon_ || !daemon_->running())
        return -1;
    std::optional<int> status = daemon_->stop(SIGTERM, 10000);
    if (!status) {
        daemon_.reset(); /* killed */
        return -1;
    }
    return *status;
}

std::string Rig::log_tail(size_t max_bytes) const
{
    return daemon_ ? daemon_->log_tail(max_bytes) : std::string();
}

} // namespace trv_softhsm
