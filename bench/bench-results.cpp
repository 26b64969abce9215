/*
 * Lists the benchmark's mode names and sorts them by prefix and suffix, so a mode's spelling alone
 * decides how it is classed.
 */
#include "bench-results.h"

namespace trv_bench {

const std::vector<std::string> kModes = {"direct",     "tcp",         "nospin-tcp", "tls",
                                         "nospin-tls", "unix",        "nospin-unix", "shared-tcp",
                                         "shared-unix", "floor-tcp",  "floor-spin-tcp", "floor-unix",
                                         "floor-spin-unix"};

std::string socket_of(const std::string &mode)
{
    // The last dash counts: "floor-spin-tcp" gives "tcp", while "tls" has none and returns whole.
    size_t dash = mode.rfind('-');
    return dash == std::string::npos ? mode : mode.substr(dash + 1);
}

bool is_nospin_mode(const std::string &mode)
{
    return mode.rfind("nospin-", 0) == 0;
}

bool is_floor_mode(const std::string &mode)
{
    return mode.rfind("floor-", 0) == 0;
}

bool floor_spins(const std::string &mode)
{
    return mode.rfind("floor-spin-", 0) == 0;
}

} // namespace trv_bench
