/*
 * Runs the token script with the settings in its environment and takes the store's configuration
 * path from the SOFTHSM2_CONF= line it prints.
 */
#include "softhsm-token.h"

#include <stdexcept>

namespace trv_test {

SoftHsmToken::SoftHsmToken(const std::string &store_dir, const TokenSettings &settings) : settings_(settings)
{
    std::string output;
    int status = run_program({"/bin/bash", TRV_TOKEN_SCRIPT, store_dir},
                             {{"TRV_DEMO_LABEL", settings.label},
                              {"TRV_DEMO_SO_PIN", settings.so_pin},
                              {"TRV_DEMO_USER_PIN", settings.user_pin},
                              {"TRV_SOFTHSM_MODULE", TRV_SOFTHSM_MODULE}},
                             &output, 60000);
    const std::string key = "SOFTHSM2_CONF=";
    size_t at = output.find(key);
    if (status != 0 || at == std::string::npos)
        throw std::runtime_error("softhsm-token.sh failed (status " + std::to_string(status) + "): " + output);
    conf_ = output.substr(at + key.size());
    // Keeps the rest of that line only: "/t/a.conf\nmore" becomes "/t/a.conf". Without a line end,
    // find_first_of() gives npos and the whole rest stays.
    conf_ = conf_.substr(0, conf_.find_first_of("\r\n"));
}

} // namespace trv_test
