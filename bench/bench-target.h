/*
 * A PKCS #11 module as a benchmark target: SoftHSM2 in-process, or the
 * client module pointed at one daemon.  The target owns the module's
 * initialisation, one logged-in session per client thread and the keys as
 * that module's process sees them.
 */
#ifndef TRV_BENCH_TARGET_H
#define TRV_BENCH_TARGET_H

#include "bench-fixture.h"
#include "bench-pkcs11.h"

#include <string>
#include <vector>

namespace trv_bench {

class Pkcs11Target {
public:
    /* `daemon_address` is what PKCS11_DAEMON_SOCKET is set to while the
     * module initialises; empty for a module that needs none. */
    Pkcs11Target(Module &module, std::string daemon_address, std::string token_label, std::string pin);
    ~Pkcs11Target();
    Pkcs11Target(const Pkcs11Target &) = delete;
    Pkcs11Target &operator=(const Pkcs11Target &) = delete;

    /* Initialises the module, opens the first session, logs in, creates
     * what the token lacks of the fixture when `create_fixture` is set, and
     * finds the keys.  The client module reads its daemon's address here.
     * Returns the number of objects created. */
    int activate(bool create_fixture = false);
    /* Finalises the module: every session closes. */
    void deactivate();
    bool active() const { return active_; }

    /* Opens sessions until there are `n`. */
    void ensure_sessions(size_t n);
    CK_SESSION_HANDLE session(size_t i) const { return sessions_.at(i); }
    CK_FUNCTION_LIST_PTR f() const { return module_.f(); }
    const Keys &keys() const { return keys_; }

private:
    Module &module_;
    std::string address_;
    std::string label_;
    std::string pin_;
    CK_SLOT_ID slot_ = 0;
    std::vector<CK_SESSION_HANDLE> sessions_;
    Keys keys_;
    bool active_ = false;
};

} // namespace trv_bench

#endif
