/*
 * Brings one PKCS #11 module up and down around a group of cells: activation runs from environment
 * to login to key lookup, and slot, session and key handles hold only until deactivation.
 */
#include "bench-target.h"

#include <cstdlib>

namespace trv_bench {

Pkcs11Target::Pkcs11Target(Module &module, std::string daemon_address, std::string token_label,
                           std::string pin)
    : module_(module), address_(std::move(daemon_address)), label_(std::move(token_label)), pin_(std::move(pin))
{
}

Pkcs11Target::~Pkcs11Target()
{
    if (active_)
        module_.finalize();
}

int Pkcs11Target::activate(bool create_fixture)
{
    if (active_)
        return 0;
    /* Only the main thread runs here, between cells, so the environment
     * does not change under another thread's getenv. */
    if (!address_.empty())
        setenv("PKCS11_DAEMON_SOCKET", address_.c_str(), 1);
    module_.initialize();
    // Set before the steps below, so that if one of them throws, the destructor still finalises
    // the module.
    active_ = true;
    slot_ = find_token_slot(f(), label_);
    sessions_.clear();
    ensure_sessions(1);
    // One login is enough: PKCS #11 shares login state among all of an application's sessions on a
    // token.
    login_user(f(), sessions_[0], pin_);
    // Must precede find_keys, so that objects created here are found too.
    int created = create_fixture ? ensure_fixture(f(), sessions_[0]) : 0;
    keys_ = find_keys(f(), sessions_[0]);
    return created;
}

void Pkcs11Target::deactivate()
{
    if (!active_)
        return;
    // Cleared first, so the destructor does not finalise again.
    active_ = false;
    sessions_.clear();
    module_.finalize();
}

void Pkcs11Target::ensure_sessions(size_t n)
{
    // Only adds: with 1 open, n = 8 opens 7 more, and a smaller n closes none.
    while (sessions_.size() < n)
        sessions_.push_back(open_rw_session(f(), slot_));
}

} // namespace trv_bench
