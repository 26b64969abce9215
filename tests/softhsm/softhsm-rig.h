/*
 * The SoftHSM2 rig: a token store of its own in a temporary directory, and
 * the daemon serving SoftHSM2 on it from a child process, both from the
 * test support library.  SOFTHSM2_CONF is set in this process too, so that
 * the module loaded here for comparison (direct-module.h) sees the same
 * token.
 *
 * Every step reports its failure by throwing std::runtime_error with the
 * reason; nothing waits without a time limit.
 */
#ifndef TRV_SOFTHSM_RIG_H
#define TRV_SOFTHSM_RIG_H

#include "daemon-process.h"
#include "softhsm-token.h"
#include "support-files.h"
#include "trv-wire.h"

#include <memory>
#include <string>

namespace trv_softhsm {

struct TokenSettings : trv_test::TokenSettings {
    TokenSettings() { label = "session-test"; }
};

class Rig {
  public:
    Rig() : dir_("trv-softhsm") {}
    ~Rig();
    Rig(const Rig &) = delete;
    Rig &operator=(const Rig &) = delete;

    /* Creates the token store and starts the daemon listening on 127.0.0.1
     * at a port the system chooses: on tls://, with certificates made for
     * the run, when TRV_SOFTHSM_TLS is set in the environment. */
    void start(const TokenSettings &token);
    /* Connects `c` to the daemon and sends `appid` (inside TLS on
     * tls://); false with the reason in c.error(). */
    bool open(trv_wire::Connection &c, uint64_t appid);

    /* SIGTERM to the daemon; its exit status (0 for a clean shutdown), or -1
     * when it had to be killed or did not end normally. */
    int stop_daemon();

    /* The address the daemon logged, "127.0.0.1:port". */
    const std::string &address() const { return address_; }
    /* The end of what the daemon wrote to standard output and error. */
    std::string log_tail(size_t max_bytes = 4000) const;

  private:
    trv_test::TempDir dir_;
    std::unique_ptr<trv_test::SoftHsmToken> token_;
    std::unique_ptr<trv_test::DaemonProcess> daemon_;
    std::string address_;
    std::unique_ptr<trv_wire::TlsClient> tls_;
};

} // namespace trv_softhsm

#endif /* TRV_SOFTHSM_RIG_H */
