/*
 * A SoftHSM2 token store of a test's own, made by scripts/softhsm-token.sh:
 * one initialised token with the given label and PINs.  The PINs reach the
 * script in its environment, never on a command line.
 */
#ifndef TRV_SOFTHSM_TOKEN_H
#define TRV_SOFTHSM_TOKEN_H

#include "support-programs.h"

#include <string>

namespace trv_test {

struct TokenSettings {
    std::string label = "trv-test";
    std::string so_pin = "5678";
    std::string user_pin = "1234";
};

class SoftHsmToken {
public:
    /* Makes the store in `store_dir` (which must not hold one yet); throws
     * std::runtime_error with the reason when it cannot. */
    SoftHsmToken(const std::string &store_dir, const TokenSettings &settings);

    /* The value of SOFTHSM2_CONF that names the store. */
    const std::string &conf() const { return conf_; }
    /* SOFTHSM2_CONF for a daemon's or a module's environment. */
    Env env() const { return {{"SOFTHSM2_CONF", conf_}}; }
    const TokenSettings &settings() const { return settings_; }

private:
    TokenSettings settings_;
    std::string conf_;
};

} // namespace trv_test

#endif
