/*
 * Sorts modes by the text of their names, finds measured cells and words the verdicts. The nospin
 * and floor groups go by prefix, while the other daemon modes are listed by exact name, so a new
 * one must be added there.
 */
#include "bench-results.h"

namespace trv_bench {

const std::vector<std::string> kModes = {"direct",     "tcp",         "nospin-tcp", "tls",
                                         "nospin-tls", "unix",        "nospin-unix", "shared-tcp",
                                         "shared-unix", "floor-tcp",  "floor-spin-tcp", "floor-unix",
                                         "floor-spin-unix"};

std::string socket_of(const std::string &mode)
{
    // Cutting at the last dash turns "floor-spin-tcp" into "tcp"; a name without a dash comes back
    // whole.
    size_t dash = mode.rfind('-');
    return dash == std::string::npos ? mode : mode.substr(dash + 1);
}

bool is_daemon_mode(const std::string &mode)
{
    return mode == "tcp" || mode == "tls" || mode == "unix" || mode == "shared-tcp" || mode == "shared-unix" ||
           is_nospin_mode(mode);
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

// Failed cells and cells without timed operations count as absent and give null. The pointer is
// into `cells`, so growing that vector can invalidate it.
const CellRecord *RunResults::find(const std::string &mode, const std::string &op, int n) const
{
    for (const CellRecord &c : cells)
        if (c.mode == mode && c.op == op && c.threads == n && c.stats.error.empty() && c.stats.ops > 0)
            return &c;
    return nullptr;
}

const char *verdict_text(Verdict v)
{
    switch (v) {
    case Verdict::Met:
        return "met";
    case Verdict::NotMet:
        return "NOT MET";
    case Verdict::NotMeasured:
        return "not measured";
    }
    return "";
}

} // namespace trv_bench
