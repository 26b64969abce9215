"""The text report: the cell tables, the daemons' figures, the probes and
every target with its verdict."""

from .results import Ratios, mb, per_application, ratio, ratio_text, served_by


def machine_text(run):
    m, s = run.machine, run.settings
    return ("machine: %d cores (%d allowed to this run), %s, Linux %s\nload average before: %s, after: %s\n"
            % (m["cores"], m["cpus_allowed"], m["cpu_model"], m["kernel"], m["load_before"], m["load_after"])
            + "cell: %.2f s warm-up, %.2f s measured (%.2f s for the slow operations), median of %d run(s); "
            "spinning modes PKCS11_DAEMON_SPIN=%s\n"
            % (s["warmup_s"], s["duration_s"], s["slow_duration_s"], s["repeat"], s["spin_cap_us"]))


def cell_table_text(run, op):
    out = "\n== %s: %s\n" % (op, run.title(op))
    out += "%7s  %-11s %11s %9s %9s %8s %7s %9s %8s %10s %10s\n" % (
        "threads", "mode", "ops/s", "p50 us", "p99 us", "/direct", "/floor", "p50/floor", "/shared", "server us",
        "client us")
    for n in run.threads:
        for mode in run.modes:
            for c in run.cells:
                if c["op"] != op or c["threads"] != n or c["mode"] != mode:
                    continue
                s = c["stats"]
                if s["error"]:
                    out += "%7d  %-11s failed: %s\n" % (n, mode, s["error"])
                    continue
                x = Ratios(run, c)
                server = "%.1f" % c["server_cpu_us_per_op"] if mode != "direct" else ""
                out += "%7d  %-11s %11.0f %9.1f %9.1f %8s %7s %9s %8s %10s %10.1f\n" % (
                    n, mode, s["ops_per_s"], s["p50_us"], s["p99_us"], ratio_text(x.over_direct),
                    ratio_text(x.over_floor), ratio_text(x.p50_over_floor), ratio_text(x.over_shared), server,
                    c["client_cpu_us_per_op"])
    return out


def daemons_text(run):
    out = "\n== daemons\n"
    for d in run.daemons:
        out += ("%-11s main process's peak RSS (VmHWM) %.1f MB, CPU time %.2f s (utime+stime, all processes)\n"
                % (d["name"], mb(d["at_end"]["hwm_kb"]), d["at_end"]["cpu_s"]))
        i = d["idle"]
        if i["connections"]:
            out += ("            %d idle connections of %d applications: RSS %.1f MB (before %.1f MB), "
                    "PSS %.1f MB (before %.1f MB), %d processes, %d threads\n" % (
                        i["connections"], i["applications"], mb(i["held"]["rss_kb"]), mb(i["before"]["rss_kb"]),
                        mb(i["held"]["pss_kb"]), mb(i["before"]["pss_kb"]), i["held"]["processes"],
                        i["held"]["threads"]))
        q = d.get("quiet")
        if q and q["calls"]:
            out += ("            nothing served for %.2f s after %d quick calls: daemon %.1f ms CPU, "
                    "application %.1f ms; %s\n" % (
                        q["seconds"], q["calls"], q["daemon_cpu_ms"], q["application_cpu_ms"],
                        "the machine's CPUs %.1f of %d idle" % (q["machine_idle_cpus"], q["machine_cpus"])
                        if q["machine_idle_cpus"] >= 0 else "the machine's idle CPUs unknown"))
    return out


def applications_text(run):
    a = run.applications
    body = ""
    for n in a["new_apps"]:
        f, h = n["first_call"], n["handshake"]
        body += ("new application, %-8s (%s): first C_GetInfo answered after p50 %.0f us, p99 %.0f us, mean %.0f "
                 "us, max %.0f us over %d applications; handshake alone p50 %.0f us, p99 %.0f us; %d failed, %d "
                 "unsettled\n" % (n["daemon"], served_by(n), f["p50_us"], f["p99_us"], f["mean_us"], f["max_us"],
                                  f["samples"], h["p50_us"], h["p99_us"], n["failures"], n["unsettled"]))
    h = a["held"]
    if h["applications"]:
        rss, pss = per_application(h["before"], h["held"], h["applications"])
        body += ("%d applications, one connection each: %d processes, RSS %.1f MB, PSS %.1f MB (before: %d "
                 "processes, RSS %.1f MB, PSS %.1f MB); per application RSS %.2f MB, PSS %.2f MB\n" % (
                     h["applications"], h["held"]["processes"], mb(h["held"]["rss_kb"]), mb(h["held"]["pss_kb"]),
                     h["before"]["processes"], mb(h["before"]["rss_kb"]), mb(h["before"]["pss_kb"]), mb(rss),
                     mb(pss)))
    f = a["footprint"]
    if f["measured"]:
        body += ("module in a bare process: RSS %.2f MB, PSS %.2f MB; the bare process alone RSS %.2f MB, PSS "
                 "%.2f MB\n" % (mb(f["rss_kb"]), mb(f["pss_kb"]), mb(f["bare_rss_kb"]), mb(f["bare_pss_kb"])))
    return "\n== applications (Unix-domain socket, each application its own worker)\n" + body if body else ""


def module_starts_text(run):
    if not run.module_starts:
        return ""
    out = "\n== modules got ready (the daemon with default settings, Unix-domain socket)\n"
    for r in run.module_starts:
        f, i = r["latency"], r["in_process"]
        out += "%-30s %-6s: p50 %.0f us, p99 %.0f us, mean %.0f us, max %.0f us over %d" % (
            r["name"], r["path"], f["p50_us"], f["p99_us"], f["mean_us"], f["max_us"], f["samples"])
        if i["samples"]:
            out += "; in the process p50 %.0f us, p99 %.0f us" % (i["p50_us"], i["p99_us"])
        out += "; %d failed\n" % r["failures"]
    return out


def allocs_text(run):
    if not run.allocs:
        return ""
    out = "\n== heap calls per operation, steady stream on one connection (unix)\n"
    out += "%-15s %5s | %8s %8s %8s %9s | %8s %8s %8s\n" % (
        "op", "reqs", "d.alloc", "d.realloc", "d.free", "d.bytes", "m.alloc", "m.realloc", "m.free")
    for a in run.allocs:
        d, m = a["own"], a["module"]
        out += "%-15s %5d | %8.2f %8.2f %8.2f %9.0f | %8.2f %8.2f %8.2f\n" % (
            a["op"], a["calls_per_op"], d["allocs"], d["reallocs"], d["frees"], d["bytes"], m["allocs"],
            m["reallocs"], m["frees"])
    return out + "(d. = the daemon's own code, m. = the module, its libraries and the C++ runtime)\n"


def counts_text(who, counts, requests):
    return "  %s:" % who + "".join(
        " %s %.3f" % (c["name"], ratio(c["calls"], requests))
        + (" (%.3f failed)" % ratio(c["errors"], requests) if c.get("errors") else "") for c in counts) + "\n"


def syscalls_text(run):
    if not run.syscalls:
        return ""
    out = "\n== system calls per request (strace -f -c), one thread\n"
    for s in run.syscalls:
        requests = float(s["ops"] * s["calls_per_op"])
        out += "%s %s: %d operations, %.0f requests, %.2f s traced\n" % (
            s["op"], s["mode"], s["ops"], requests, s["seconds"])
        if s["daemon"]:
            out += counts_text("daemon     ", s["daemon"], requests)
        out += counts_text("module     " if s["mode"] == "direct" else "application", s["app"], requests)
    return out


def report(run, checks):
    out = "trv-bench: %s\n" % run.data["command"] + machine_text(run)
    out += "".join(cell_table_text(run, op) for op in run.ops)
    out += daemons_text(run) + applications_text(run) + module_starts_text(run) + allocs_text(run) + syscalls_text(run)
    out += "\n== targets\n"
    out += "".join("[%s] %s\n        %s\n" % (t.verdict, t.target, t.measured) for t in checks)
    return out
