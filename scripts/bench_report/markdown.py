"""The Markdown tables for docs/performance.md: each operation's cells and
ratios, the applications' figures and the targets."""

from .results import Ratios, latency_text, mb, per_application, ratio_text, served_by


# A ratio column of the Markdown tables: one daemon mode over another.
RATIO_COLUMNS = (
    # title, mode, the Ratios attribute
    ("tcp/direct", "tcp", "over_direct"),
    ("unix/direct", "unix", "over_direct"),
    ("tcp/floor", "tcp", "over_floor"),
    ("unix/floor", "unix", "over_floor"),
    ("tcp/shared", "tcp", "over_shared"),
    ("unix/shared", "unix", "over_shared"),
)


def ratio_at(run, op, n, column):
    c = run.find(column[1], op, n)
    return getattr(Ratios(run, c), column[2]) if c else 0.0


def markdown_op_table(run, op):
    """One operation's table: the modes that ran, then the ratios that could
    be taken."""
    modes = [m for m in run.modes if any(run.find(m, op, n) for n in run.threads)]
    columns = [col for col in RATIO_COLUMNS if any(ratio_at(run, op, n, col) > 0 for n in run.threads)]
    out = "\n**%s**: %s\n\n| threads |" % (op, run.title(op))
    out += "".join(" %s |" % m for m in modes) + "".join(" %s |" % col[0] for col in columns)
    out += "\n|---:|" + "---:|" * (len(modes) + len(columns)) + "\n"
    for n in run.threads:
        out += "| %d |" % n
        for m in modes:
            c = run.find(m, op, n)
            out += " %.0f (%s us) |" % (c["stats"]["ops_per_s"], latency_text(c["stats"]["p50_us"])) if c else " - |"
        for col in columns:
            out += " %s |" % (ratio_text(ratio_at(run, op, n, col)) or "-")
        out += "\n"
    return out


def module_starts_markdown(run):
    if not run.module_starts:
        return ""
    out = ("\n| module ready | path | samples | p50 | p99 | mean | max | in the process p50 | in the process p99 |"
           "\n|---|---|---:|---:|---:|---:|---:|---:|---:|\n")
    for r in run.module_starts:
        f, i = r["latency"], r["in_process"]
        inside = ("%.0f us | %.0f us" % (i["p50_us"], i["p99_us"])) if i["samples"] else "- | -"
        out += "| %s | %s | %d | %.0f us | %.0f us | %.0f us | %.0f us | %s |\n" % (
            r["name"], r["path"], f["samples"], f["p50_us"], f["p99_us"], f["mean_us"], f["max_us"], inside)
    return out


def applications_markdown(run):
    a = run.applications
    out = ""
    if a["new_apps"]:
        out += ("\n| new application (Unix socket) | applications | p50 | p99 | mean | max | handshake p50 | "
                "handshake p99 |\n|---|---:|---:|---:|---:|---:|---:|---:|\n")
        for n in a["new_apps"]:
            f, h = n["first_call"], n["handshake"]
            out += "| %s (%s) | %d | %.0f us | %.0f us | %.0f us | %.0f us | %.0f us | %.0f us |\n" % (
                n["daemon"], served_by(n), f["samples"], f["p50_us"], f["p99_us"], f["mean_us"], f["max_us"],
                h["p50_us"], h["p99_us"])
    out += "\n| memory | processes | RSS | PSS |\n|---|---:|---:|---:|\n"
    h = a["held"]
    if h["applications"]:
        rss, pss = per_application(h["before"], h["held"], h["applications"])
        out += "| daemon without applications (main process and spare) | %d | %.1f MB | %.1f MB |\n" % (
            h["before"]["processes"], mb(h["before"]["rss_kb"]), mb(h["before"]["pss_kb"]))
        out += "| %d applications, one connection each | %d | %.1f MB | %.1f MB |\n" % (
            h["applications"], h["held"]["processes"], mb(h["held"]["rss_kb"]), mb(h["held"]["pss_kb"]))
        out += "| per application | | %.2f MB | %.2f MB |\n" % (mb(rss), mb(pss))
    f = a["footprint"]
    if f["measured"]:
        out += "| the module initialised in a bare process | 1 | %.2f MB | %.2f MB |\n" % (
            mb(f["rss_kb"]), mb(f["pss_kb"]))
        out += "| the bare process without the module | 1 | %.2f MB | %.2f MB |\n" % (
            mb(f["bare_rss_kb"]), mb(f["bare_pss_kb"]))
    for d in run.daemons:
        i = d["idle"]
        if i["connections"]:
            out += ("| %s: %d idle connections of %d applications (before: %.1f MB, %.1f MB) | %d | %.1f MB "
                    "| %.1f MB |\n" % (d["name"], i["connections"], i["applications"], mb(i["before"]["rss_kb"]),
                                       mb(i["before"]["pss_kb"]), i["held"]["processes"], mb(i["held"]["rss_kb"]),
                                       mb(i["held"]["pss_kb"])))
    return out


def report(run, checks):
    out = "".join(markdown_op_table(run, op) for op in run.ops)
    out += applications_markdown(run)
    out += module_starts_markdown(run)
    out += "\n| target | measured | verdict |\n|---|---|---|\n"
    return out + "".join("| %s | %s | %s |\n" % (t.target, t.measured, t.verdict) for t in checks)
