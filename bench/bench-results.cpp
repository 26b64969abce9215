#include "bench-results.h"

namespace trv_bench {

const std::vector<std::string> kModes = {"direct", "tcp", "unix", "floor-tcp", "floor-unix"};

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
