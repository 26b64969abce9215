#include "bench-results.h"

namespace trv_bench {

const std::vector<std::string> kModes = {"direct",      "tcp",         "tls",       "unix",
                                         "shared-tcp",  "shared-unix", "floor-tcp", "floor-unix"};

std::string socket_of(const std::string &mode)
{
    size_t dash = mode.rfind('-');
    return dash == std::string::npos ? mode : mode.substr(dash + 1);
}

bool is_daemon_mode(const std::string &mode)
{
    return mode == "tcp" || mode == "tls" || mode == "unix" || mode == "shared-tcp" || mode == "shared-unix";
}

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
