#!/usr/bin/env python3
"""bench-report.py [--out DIR] RESULTS.json

Reads the results that trv-bench writes (build/bench/bench-results.json),
checks them against the benchmark's targets and writes

  DIR/bench-results.txt     the tables, the daemons' figures, the targets
  DIR/bench-report.md       the Markdown tables for docs/performance.md
  DIR/bench-throughput.svg  throughput against client threads

DIR is the results file's own directory unless --out names another.  The
text report also goes to standard output.  scripts/bench.sh runs this after
every benchmark; run it by hand to remake the reports of an earlier run.

Every target compares cells of one run, so that the machine's load hits
both sides alike; each names the cells it compares, so a reader can find
them in the table.  Only Python's standard library is used.
"""

import argparse
import json
import math
import os
import sys

# ------------------------------------------------------------------ results


class Run:
    """One run's results, with the lookups the reports and targets use."""

    def __init__(self, data):
        self.data = data
        self.machine = data["machine"]
        self.settings = data["settings"]
        self.modes = data["modes"]
        self.threads = data["threads"]
        self.ops = data["ops"]
        self.titles = data["op_titles"]
        self.cells = data["cells"]
        self.daemons = data["daemons"]
        self.allocs = data["allocs"]
        self.syscalls = data["syscalls"]
        self.applications = data["applications"]
        self.tls_setup = data["tls_setup"]
        self._cells = {}
        for c in self.cells:
            s = c["stats"]
            key = (c["mode"], c["op"], c["threads"])
            if not s["error"] and s["ops"] > 0 and key not in self._cells:
                self._cells[key] = c

    def find(self, mode, op, threads):
        """The cell of `mode`, `op` and `threads` that ran without error."""
        return self._cells.get((mode, op, threads))

    def title(self, op):
        return self.titles.get(op, "")

    def daemon(self, name):
        for d in self.daemons:
            if d["name"] == name:
                return d
        return None


def socket_of(mode):
    """'tcp', 'tls' or 'unix': the socket type of a daemon or floor mode."""
    return mode.rsplit("-", 1)[-1]


def is_nospin_mode(mode):
    return mode.startswith("nospin-")


def is_daemon_mode(mode):
    return mode in ("tcp", "tls", "unix", "shared-tcp", "shared-unix") or is_nospin_mode(mode)


def per_application(before, held, applications):
    """What each of `applications` added to the daemon's summed memory."""
    if applications <= 0:
        return 0.0, 0.0
    return ((held["rss_kb"] - before["rss_kb"]) / applications,
            (held["pss_kb"] - before["pss_kb"]) / applications)


def ratio(a, b):
    return a / b if b else math.nan


class Ratios:
    """The ratios the tables show next to a daemon cell: throughput over
    direct and over the floor of the same socket type, and p50 over that
    floor; for the application modes also throughput and p50 over the
    shared mode of the same socket type.  0 where none can be taken."""

    def __init__(self, run, c):
        self.over_direct = self.over_floor = self.p50_over_floor = 0.0
        self.over_shared = self.p50_over_shared = 0.0
        mode, op, n, s = c["mode"], c["op"], c["threads"], c["stats"]
        if not is_daemon_mode(mode):
            return
        d = run.find("direct", op, n)
        if d:
            self.over_direct = s["ops_per_s"] / d["stats"]["ops_per_s"]
        f = run.find("floor-" + socket_of(mode), op, n)
        if f:
            self.over_floor = s["ops_per_s"] / f["stats"]["ops_per_s"]
            self.p50_over_floor = s["p50_us"] / f["stats"]["p50_us"]
        sh = run.find("shared-" + mode, op, n) if mode == socket_of(mode) else None
        if sh:
            self.over_shared = s["ops_per_s"] / sh["stats"]["ops_per_s"]
            self.p50_over_shared = s["p50_us"] / sh["stats"]["p50_us"]


def ratio_text(v):
    """Two decimals; empty for a ratio that could not be taken."""
    return "%.2f" % v if v > 0 else ""


def latency_text(us):
    """Latencies below 10 us keep a decimal: in-process calls take one."""
    return ("%.1f" if us < 10 else "%.0f") % us


def mb(kb):
    return kb / 1024.0


def served_by(n):
    """How the daemon serves a new application."""
    if not n["isolated"]:
        return "shared mode"
    return "%d spare worker%s" % (n["spares"], "" if n["spares"] == 1 else "s")


# ------------------------------------------------------------------ targets

MET, NOT_MET, NOT_MEASURED = "met", "NOT MET", "not measured"


class Check:
    def __init__(self, target, measured="", verdict=NOT_MEASURED):
        self.target, self.measured, self.verdict = target, measured, verdict


def verdict(ok):
    return MET if ok else NOT_MET


DAEMON_MODES = ("tcp", "unix")

# A target of one operation over every daemon mode: its p50 latency at one
# thread over the floor of its socket type, or its ops/s at `threads` over
# direct calls.
LATENCY_OVER_FLOOR, THROUGHPUT_OVER_DIRECT = "latency over floor", "throughput over direct"
MODE_TARGETS = (
    # kind, operation, threads, limit
    (LATENCY_OVER_FLOOR, "session-info", 1, 1.15),
    (LATENCY_OVER_FLOOR, "random-32", 1, 1.15),
    (THROUGHPUT_OVER_DIRECT, "sign-ecdsa", 1, 0.8),
    (THROUGHPUT_OVER_DIRECT, "sign-ecdsa", 8, 0.9),
    (THROUGHPUT_OVER_DIRECT, "sign-rsa", 1, 0.95),
    (THROUGHPUT_OVER_DIRECT, "sign-rsa", 8, 0.95),
    (THROUGHPUT_OVER_DIRECT, "digest-1m", 1, 0.8),
    (THROUGHPUT_OVER_DIRECT, "digest-1m", 8, 0.8),
)

# A daemon holding this many idle connections stays below this RSS.
IDLE_CONNECTIONS = 1000
IDLE_RSS_LIMIT_MB = 100

# Per request, at most: receives and gather sends of the daemon, and its
# other system calls beyond the module's own (the timed log flushes, a few
# per second).
RECEIVES_PER_REQUEST = 2.01
SENDS_PER_REQUEST = 1.01
OTHER_CALLS_PER_REQUEST = 0.05
SOCKET_RECEIVES = ("recvfrom", "recvmsg", "recvmmsg", "readv")
SOCKET_SENDS = ("sendto", "sendmsg", "sendmmsg", "writev")

# Application mode against shared mode, per call: throughput at least, and
# p50 latency at most, this far from the shared mode's.
PER_CALL_TOLERANCE = 0.05
ISOLATION_SOCKETS = ("tcp", "unix")
# A new application's connect, handshake and first C_GetInfo with the spare
# worker ready, on the Unix-domain socket.
NEW_APPLICATION_LIMIT_US = 1000
SPARE_DAEMON = "spare"
# Back to back: each application connecting as the one before has gone.
BACK_TO_BACK_SUFFIX = ", back to back"
BACK_TO_BACK_LIMIT_US = 2000
# What a worker may cost beyond the module loaded and initialised in a bare
# process.
WORKER_EXTRA_LIMIT_KB = 2 * 1024

# tls:// against plain tcp:// at every thread count measured: small calls
# at most this much slower (p50), signatures at least this fast (ops/s);
# and a resumed connection this many times faster to set up than a full
# handshake.
TLS_SMALL_CALLS, TLS_LATENCY_LIMIT = ("session-info", "random-32"), 1.15
TLS_SIGNATURES, TLS_RATE_LIMIT = ("sign-ecdsa", "sign-rsa"), 0.97
RESUMPTION_SPEED_UP = 3.0

# Spinning before a receive blocks, each a ratio of two cells:
#   - C_GetSessionInfo at 1 thread over a Unix-domain socket at least half
#     the rate of the spinning floor, and 3 x the blocking floor;
#   - an ECDSA signature at 1 thread at least 0.8 x direct;
#   - at 8 and 64 threads (at every thread count on two CPUs or fewer),
#     every operation and socket no slower than with spinning off; 0.95 x
#     is taken as "no slower", a cell's run-to-run noise on a loaded
#     machine;
#   - an RSA signature (about 1 ms) costs at most 5 % more CPU time, daemon
#     and application together, than with spinning off.
SPIN_RATES = (
    # operation, threads, mode, against, at least
    ("session-info", 1, "unix", "floor-spin-unix", 0.5),
    ("session-info", 1, "unix", "floor-unix", 3.0),
    ("sign-ecdsa", 1, "unix", "direct", 0.8),
)
SPIN_SOCKETS = ("tcp", "tls", "unix")
SPIN_THREADS = (8, 64)
SPIN_NOT_SLOWER = 0.95
SPIN_SLOW_CALL_CPU_LIMIT = 1.05


def latency_over_floor(run, op, mode, limit):
    t = Check("%s via %s, 1 thread: p50 latency <= %.2f x floor-%s" % (op, mode, limit, mode))
    d, f = run.find(mode, op, 1), run.find("floor-" + mode, op, 1)
    if not d or not f:
        return t
    d, f = d["stats"], f["stats"]
    r = d["p50_us"] / f["p50_us"]
    t.measured = "p50 %.1f us vs %.1f us = %.2f x (mean %.2f x)" % (
        d["p50_us"], f["p50_us"], r, d["mean_us"] / f["mean_us"])
    t.verdict = verdict(r <= limit)
    return t


def throughput_over_direct(run, op, mode, n, limit):
    t = Check("%s via %s, %d thread(s): ops/s >= %.2f x direct" % (op, mode, n, limit))
    d, direct = run.find(mode, op, n), run.find("direct", op, n)
    if not d or not direct:
        return t
    d, direct = d["stats"], direct["stats"]
    r = d["ops_per_s"] / direct["ops_per_s"]
    t.measured = "%.0f vs %.0f ops/s = %.2f x" % (d["ops_per_s"], direct["ops_per_s"], r)
    # One thread waits for each answer, so the socket's own time adds to the
    # module's: direct + floor is the least any RPC can take.
    f = run.find("floor-" + mode, op, 1) if n == 1 else None
    if f:
        f = f["stats"]
        t.measured += "; floor bound %.2f x (direct %.0f us + floor %.0f us per op)" % (
            direct["mean_us"] / (direct["mean_us"] + f["mean_us"]), direct["mean_us"], f["mean_us"])
    t.verdict = verdict(r >= limit)
    return t


def scale_64_over_16(run, op, mode):
    t = Check("%s via %s: ops/s at 64 threads >= at 16" % (op, mode))
    a, b = run.find(mode, op, 64), run.find(mode, op, 16)
    if not a or not b:
        return t
    a, b = a["stats"]["ops_per_s"], b["stats"]["ops_per_s"]
    t.measured = "%.0f vs %.0f ops/s = %.2f x" % (a, b, a / b)
    t.verdict = verdict(a / b >= 1.0)
    return t


def idle_rss(d):
    t = Check("daemon (%s) holding 1,000 idle connections: RSS of all its processes < %d MB"
              % (d["name"], IDLE_RSS_LIMIT_MB))
    idle = d["idle"]
    if idle["connections"] == 0:
        return t
    held = mb(idle["held"]["rss_kb"])
    t.measured = "%d connections of %d applications, RSS %.1f MB (%.1f MB before), %d processes, %d threads" % (
        idle["connections"], idle["applications"], held, mb(idle["before"]["rss_kb"]),
        idle["held"]["processes"], idle["held"]["threads"])
    t.verdict = verdict(idle["connections"] >= IDLE_CONNECTIONS and held < IDLE_RSS_LIMIT_MB)
    return t


def steady_allocations(a):
    """The daemon's own heap calls in a steady stream: none at all for calls
    that need no per-request block (no template, no mechanism parameter, no
    output buffer: C_GetSessionInfo), and for the others only blocks freed
    again by the same request: no buffer that grows, nothing kept."""
    own = a["own"]
    t = Check("steady stream of %s: the daemon allocates nothing beyond per-request blocks" % a["op"])
    t.measured = ("daemon: %.2f allocs, %.2f reallocs, %.2f frees, %.0f bytes per op (%.0f requests); "
                  "module: %.1f allocs" % (own["allocs"], own["reallocs"], own["frees"], own["bytes"],
                                           a["calls_per_op"], a["module"]["allocs"]))
    balanced = own["reallocs"] == 0 and own["allocs"] == own["frees"]
    needs_none = a["op"] == "session-info"
    t.verdict = verdict(balanced and (own["allocs"] == 0 or not needs_none))
    return t


def calls_of(counts, name):
    for c in counts:
        if c["name"] == name:
            return c["calls"]
    return 0


def syscalls_per_request(run, s):
    """The daemon's socket calls per request, and its other calls beyond
    what the module makes by itself in-process for the same operations
    (SoftHSM2 checks for a fork and re-reads token files; those are the
    module's)."""
    t = Check("%s via %s: the daemon makes two receives and one gather send per request, plus logging"
              % (s["op"], s["mode"]))
    base = next((b for b in run.syscalls if b["op"] == s["op"] and b["mode"] == "direct"), None)
    requests = float(s["ops"] * s["calls_per_op"])
    recv = send = extra = 0.0
    detail = ""
    for c in s["daemon"]:
        module_calls = calls_of(base["app"], c["name"]) * s["ops"] / base["ops"] if base else 0.0
        if c["name"] in SOCKET_RECEIVES:
            recv += c["calls"]
        elif c["name"] in SOCKET_SENDS:
            send += c["calls"]
        else:
            extra += max(0.0, c["calls"] - module_calls)
        detail += " %s=%.3f" % (c["name"], ratio(c["calls"], requests))
    recv, send, extra = ratio(recv, requests), ratio(send, requests), ratio(extra, requests)
    t.measured = ("per request: %.2f receives, %.2f sends, %.3f other calls beyond the module's own;"
                  % (recv, send, extra)) + detail
    if not base or not s["daemon"]:
        return t
    # The only other calls allowed are the main thread's timed log flushes:
    # a few per second, far below one per request.
    t.verdict = verdict(recv <= RECEIVES_PER_REQUEST and send <= SENDS_PER_REQUEST
                        and extra < OTHER_CALLS_PER_REQUEST)
    return t


def within_tolerance(ops, p50):
    return ops >= 1 - PER_CALL_TOLERANCE and p50 <= 1 + PER_CALL_TOLERANCE


def per_call(run, op, n, socket):
    t = Check("%s via %s, %d thread(s): application mode within %.0f %% of shared-%s (ops/s and p50)"
              % (op, socket, n, PER_CALL_TOLERANCE * 100, socket))
    app, shared = run.find(socket, op, n), run.find("shared-" + socket, op, n)
    if not app or not shared:
        return t
    app, shared = app["stats"], shared["stats"]
    ops = app["ops_per_s"] / shared["ops_per_s"]
    p50 = app["p50_us"] / shared["p50_us"]
    t.measured = "%.0f vs %.0f ops/s = %.3f x; p50 %.1f us vs %.1f us = %.3f x" % (
        app["ops_per_s"], shared["ops_per_s"], ops, app["p50_us"], shared["p50_us"], p50)
    t.verdict = verdict(within_tolerance(ops, p50))
    return t


def per_call_overall(run):
    """Over every cell that ran in both modes: one cell moves by more than
    the tolerance between runs on a busy machine, the mean of many much
    less."""
    t = Check("every cell: geometric mean of application over shared mode ops/s >= %.2f, of p50 <= %.2f"
              % (1 - PER_CALL_TOLERANCE, 1 + PER_CALL_TOLERANCE))
    log_ops = log_p50 = 0.0
    cells = 0
    for op in run.ops:
        for n in run.threads:
            for socket in ISOLATION_SOCKETS:
                app, shared = run.find(socket, op, n), run.find("shared-" + socket, op, n)
                if not app or not shared:
                    continue
                log_ops += math.log(app["stats"]["ops_per_s"] / shared["stats"]["ops_per_s"])
                log_p50 += math.log(app["stats"]["p50_us"] / shared["stats"]["p50_us"])
                cells += 1
    if not cells:
        return t
    ops, p50 = math.exp(log_ops / cells), math.exp(log_p50 / cells)
    t.measured = "%d cells: ops/s %.3f x, p50 %.3f x" % (cells, ops, p50)
    t.verdict = verdict(within_tolerance(ops, p50))
    return t


def back_to_back(n):
    return n["daemon"].endswith(BACK_TO_BACK_SUFFIX) and n["daemon"] != BACK_TO_BACK_SUFFIX


def first_calls_text(n):
    f = n["first_call"]
    return "p50 %.0f us, p99 %.0f us over %d applications (%d failed)" % (
        f["p50_us"], f["p99_us"], f["samples"], n["failures"])


def new_application(run):
    checks = []
    rows = run.applications["new_apps"]
    for n in rows:
        f = n["first_call"]
        if back_to_back(n):
            t = Check("new applications %s (%s): each as the one before has gone, Unix socket: connect, "
                      "handshake and first C_GetInfo, p50 <= %.0f us"
                      % (n["daemon"], served_by(n), BACK_TO_BACK_LIMIT_US))
            if f["samples"] > 0:
                t.measured = first_calls_text(n)
                t.verdict = verdict(f["p50_us"] <= BACK_TO_BACK_LIMIT_US and n["failures"] == 0)
            checks.append(t)
            continue
        if n["daemon"] != SPARE_DAEMON:
            continue
        for stat in ("p50", "p99"):
            t = Check("a new application with the spare worker ready, Unix socket: connect, handshake and "
                      "first C_GetInfo, %s < %.0f us" % (stat, NEW_APPLICATION_LIMIT_US))
            checks.append(t)
            if f["samples"] == 0:
                continue
            t.measured = first_calls_text(n)
            for other in rows:
                if other["daemon"] != SPARE_DAEMON and not back_to_back(other):
                    t.measured += "; %s: p50 %.0f us, p99 %.0f us" % (
                        other["daemon"], other["first_call"]["p50_us"], other["first_call"]["p99_us"])
            t.verdict = verdict(f[stat + "_us"] < NEW_APPLICATION_LIMIT_US and n["failures"] == 0)
    return checks


def worker_limit_text():
    return "the module's RSS in a bare process + %.0f MB" % (WORKER_EXTRA_LIMIT_KB / 1024)


def worker_memory(run):
    h, f = run.applications["held"], run.applications["footprint"]
    t = Check("%d applications with one connection each: RSS per worker <= %s"
              % (h["applications"], worker_limit_text()))
    if not h["applications"] or not f["measured"]:
        return t
    rss, pss = per_application(h["before"], h["held"], h["applications"])
    t.measured = ("%.2f MB per application (PSS %.2f MB) vs the module in a bare process %.2f MB (PSS %.2f MB)"
                  ": %+.2f MB" % (mb(rss), mb(pss), mb(f["rss_kb"]), mb(f["pss_kb"]), mb(rss - f["rss_kb"])))
    t.verdict = verdict(rss <= f["rss_kb"] + WORKER_EXTRA_LIMIT_KB)
    return t


def idle_worker_memory(run, socket):
    """The idle connections' own cost is what the shared daemon paid for the
    same connections; what the application mode adds beyond it is the
    workers'.  None when the idle test did not run."""
    app, shared = run.daemon(socket), run.daemon("shared-" + socket)
    f = run.applications["footprint"]
    if not app or not shared or not app["idle"]["connections"]:
        return None
    a, s = app["idle"], shared["idle"]
    t = Check("%d idle connections of %d applications via %s: RSS per worker beyond shared-%s's for the same "
              "connections <= %s" % (a["connections"], a["applications"], socket, socket, worker_limit_text()))
    if not f["measured"] or s["connections"] != a["connections"]:
        return t
    a_rss, a_pss = per_application(a["before"], a["held"], a["applications"])
    s_rss, s_pss = per_application(s["before"], s["held"], a["applications"])
    extra = a_rss - s_rss
    t.measured = ("%.1f MB held (%.1f MB before) vs shared %.1f MB (%.1f MB before): %.2f MB per worker "
                  "(PSS %.2f MB) vs the module in a bare process %.2f MB" % (
                      mb(a["held"]["rss_kb"]), mb(a["before"]["rss_kb"]), mb(s["held"]["rss_kb"]),
                      mb(s["before"]["rss_kb"]), mb(extra), mb(a_pss - s_pss), mb(f["rss_kb"])))
    t.verdict = verdict(extra <= f["rss_kb"] + WORKER_EXTRA_LIMIT_KB)
    return t


def isolation_targets(run):
    """Every application served by a worker process of its own may cost a
    call no more than a few per cent against one shared module instance, a
    new application must get its first answer quickly while a spare worker
    is ready, and a worker may cost little more memory than the module
    itself does in a bare process."""
    checks = [per_call(run, op, n, socket)
              for op in run.ops for n in run.threads for socket in ISOLATION_SOCKETS
              if run.find(socket, op, n) or run.find("shared-" + socket, op, n)]
    checks.append(per_call_overall(run))
    checks += new_application(run)
    checks.append(worker_memory(run))
    checks += [t for t in (idle_worker_memory(run, s) for s in ISOLATION_SOCKETS) if t]
    return checks


def against_tcp(run, op, n, rate, limit):
    """tls against tcp in one cell: its p50 latency at most `limit` times
    tcp's, or (`rate`) its ops/s at least `limit` times tcp's."""
    t = Check("%s via tls, %d thread(s): %s%.2f x tcp" % (op, n, "ops/s >= " if rate else "p50 latency <= ", limit))
    tls, tcp = run.find("tls", op, n), run.find("tcp", op, n)
    if not tls or not tcp:
        return t
    tls, tcp = tls["stats"], tcp["stats"]
    if rate:
        r = tls["ops_per_s"] / tcp["ops_per_s"]
        t.measured = "%.0f vs %.0f ops/s = %.3f x" % (tls["ops_per_s"], tcp["ops_per_s"], r)
        t.verdict = verdict(r >= limit)
    else:
        r = tls["p50_us"] / tcp["p50_us"]
        t.measured = "p50 %.1f us vs %.1f us = %.2f x (mean %.2f x)" % (
            tls["p50_us"], tcp["p50_us"], r, tls["mean_us"] / tcp["mean_us"])
        t.verdict = verdict(r <= limit)
    return t


def resumption(run):
    t = Check("tls connection set-up (connect, handshake, C_Initialize): resumed >= %.0f x faster than a full "
              "handshake" % RESUMPTION_SPEED_UP)
    full, resumed = run.tls_setup["full"], run.tls_setup["resumed"]
    if full["samples"] == 0 or resumed["samples"] == 0:
        return t
    r = full["p50_us"] / resumed["p50_us"]
    t.measured = ("p50 %.0f us full vs %.0f us resumed = %.2f x (mean %.0f vs %.0f us, %d samples each, "
                  "%d not resumed)" % (full["p50_us"], resumed["p50_us"], r, full["mean_us"], resumed["mean_us"],
                                       full["samples"], run.tls_setup["not_resumed"]))
    t.verdict = verdict(r >= RESUMPTION_SPEED_UP)
    return t


def tls_targets(run):
    checks = [against_tcp(run, op, n, False, TLS_LATENCY_LIMIT) for n in run.threads for op in TLS_SMALL_CALLS]
    checks += [against_tcp(run, op, n, True, TLS_RATE_LIMIT) for n in run.threads for op in TLS_SIGNATURES]
    checks.append(resumption(run))
    return checks


def rate_at_least(run, op, n, mode, base, bound):
    t = Check("%s via %s, %d thread(s): ops/s >= %.2f x %s" % (op, mode, n, bound, base))
    a, b = run.find(mode, op, n), run.find(base, op, n)
    if not a or not b:
        return t
    a, b = a["stats"]["ops_per_s"], b["stats"]["ops_per_s"]
    t.measured = "%.0f vs %.0f ops/s = %.3f x" % (a, b, a / b)
    t.verdict = verdict(a / b >= bound)
    return t


def cpu_per_op(c):
    return c["server_cpu_us_per_op"] + c["client_cpu_us_per_op"]


def slow_call_cpu(run, socket):
    t = Check("sign-rsa via %s, 1 thread: CPU per call (daemon + application) <= %.2f x nospin-%s"
              % (socket, SPIN_SLOW_CALL_CPU_LIMIT, socket))
    on, off = run.find(socket, "sign-rsa", 1), run.find("nospin-" + socket, "sign-rsa", 1)
    if not on or not off or cpu_per_op(off) <= 0:
        return t
    r = cpu_per_op(on) / cpu_per_op(off)
    t.measured = "%.0f vs %.0f us = %.3f x" % (cpu_per_op(on), cpu_per_op(off), r)
    t.verdict = verdict(r <= SPIN_SLOW_CALL_CPU_LIMIT)
    return t


def spin_targets(run):
    checks = [rate_at_least(run, *row) for row in SPIN_RATES]
    cpus = run.machine["cpus_allowed"]
    few_cpus = 0 < cpus <= 2
    for n in run.threads:
        if not few_cpus and n not in SPIN_THREADS:
            continue
        for op in run.ops:
            for socket in SPIN_SOCKETS:
                if run.find(socket, op, n) and run.find("nospin-" + socket, op, n):
                    checks.append(rate_at_least(run, op, n, socket, "nospin-" + socket, SPIN_NOT_SLOWER))
    checks += [slow_call_cpu(run, socket) for socket in SPIN_SOCKETS if run.find(socket, "sign-rsa", 1)]
    return checks


def check_targets(run):
    checks = []
    for kind, op, n, limit in MODE_TARGETS:
        for mode in DAEMON_MODES:
            if kind == LATENCY_OVER_FLOOR:
                checks.append(latency_over_floor(run, op, mode, limit))
            else:
                checks.append(throughput_over_direct(run, op, mode, n, limit))
    checks += [idle_rss(d) for d in run.daemons]
    checks += [scale_64_over_16(run, op, mode) for op in run.ops for mode in DAEMON_MODES]
    checks += [steady_allocations(a) for a in run.allocs]
    checks += [syscalls_per_request(run, s) for s in run.syscalls if s["mode"] != "direct"]
    checks += isolation_targets(run)
    checks += tls_targets(run)
    checks += spin_targets(run)
    return checks


# --------------------------------------------------------------------- text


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
    return "  %s:" % who + "".join(" %s %.3f" % (c["name"], ratio(c["calls"], requests)) for c in counts) + "\n"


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


def text_report(run, checks):
    out = "trv-bench: %s\n" % run.data["command"] + machine_text(run)
    out += "".join(cell_table_text(run, op) for op in run.ops)
    out += daemons_text(run) + applications_text(run) + allocs_text(run) + syscalls_text(run)
    out += "\n== targets\n"
    out += "".join("[%s] %s\n        %s\n" % (t.verdict, t.target, t.measured) for t in checks)
    return out


# ----------------------------------------------------------------- markdown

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


def markdown_report(run, checks):
    out = "".join(markdown_op_table(run, op) for op in run.ops)
    out += applications_markdown(run)
    out += "\n| target | measured | verdict |\n|---|---|---|\n"
    return out + "".join("| %s | %s | %s |\n" % (t.target, t.measured, t.verdict) for t in checks)


# -------------------------------------------------------------------- chart
#
# Throughput against client threads, one small panel per operation, one
# line per mode, written as plain SVG so that no plotting library is needed
# to read it.  Thread counts sit at even steps (they double, apart from the
# jump to 64).  The throughput axis is logarithmic, whole decades per panel:
# in-process calls, the daemon and the floor lie orders of magnitude apart
# for some operations.

PANEL_W, PANEL_H, COLUMNS = 300, 220, 4
LEFT, RIGHT, TOP, BOTTOM = 60, 12, 28, 34
HEADER = 50

# Each mode's colour and dashes; a mode missing here is drawn grey.
MODE_STYLES = {
    "direct": ("#222222", ""),
    "tcp": ("#1f77b4", ""),
    "nospin-tcp": ("#1f77b4", "6 2"),
    "tls": ("#9467bd", ""),
    "nospin-tls": ("#9467bd", "6 2"),
    "unix": ("#2ca02c", ""),
    "nospin-unix": ("#2ca02c", "6 2"),
    "shared-tcp": ("#ff7f0e", "1 2"),
    "shared-unix": ("#d62728", "1 2"),
    "floor-tcp": ("#9ecae1", "4 3"),
    "floor-spin-tcp": ("#6baed6", "2 2"),
    "floor-unix": ("#a1d99b", "4 3"),
    "floor-spin-unix": ("#74c476", "2 2"),
}


def style_of(mode):
    return MODE_STYLES.get(mode, ("#888888", ""))


def num(v):
    return "%.1f" % v


def si(v):
    if v >= 1e6:
        return "%.3gM" % (v / 1e6)
    if v >= 1e3:
        return "%.3gk" % (v / 1e3)
    return "%.3g" % v


def decades_for(low, high):
    """The decades that hold every value of the panel."""
    if low <= 0 or high <= 0:
        return 0.0, 1.0
    low_exp, high_exp = math.floor(math.log10(low)), math.ceil(math.log10(high))
    return float(low_exp), float(high_exp if high_exp > low_exp else low_exp + 1)


def svg_text(x, y, s, anchor="middle", size=11):
    return '<text x="%s" y="%s" text-anchor="%s" font-size="%d">%s</text>\n' % (num(x), num(y), anchor, size, s)


def svg_line(x1, y1, x2, y2, colour, extra=""):
    return '<line x1="%s" y1="%s" x2="%s" y2="%s" stroke="%s" %s/>\n' % (
        num(x1), num(y1), num(x2), num(y2), colour, extra)


def dash_attribute(dash):
    return ' stroke-dasharray="%s"' % dash if dash else ""


def panel(run, op, ox, oy):
    w, h = float(PANEL_W - LEFT - RIGHT), float(PANEL_H - TOP - BOTTOM)
    rates = [c["stats"]["ops_per_s"] for c in run.cells
             if c["op"] == op and not c["stats"]["error"] and c["stats"]["ops_per_s"] > 0]
    low_exp, high_exp = decades_for(min(rates, default=0), max(rates, default=0))
    n = len(run.threads)

    def x_at(i):
        return ox + LEFT + (w * i / (n - 1) if n > 1 else w / 2)

    def y_at(v):
        e = math.log10(v) if v > 0 else low_exp
        return oy + TOP + h - h * (e - low_exp) / (high_exp - low_exp)

    out = svg_text(ox + PANEL_W / 2.0, oy + 16, op, "middle", 13)
    e = low_exp
    while e <= high_exp:
        v = math.pow(10.0, e)
        out += svg_line(ox + LEFT, y_at(v), ox + LEFT + w, y_at(v), "#cccccc")
        out += svg_text(ox + LEFT - 6, y_at(v) + 4, si(v), "end", 10)
        if e < high_exp:
            for m in range(2, 10):
                out += svg_line(ox + LEFT, y_at(m * v), ox + LEFT + w, y_at(m * v), "#f0f0f0")
        e += 1
    for i, threads in enumerate(run.threads):
        out += svg_text(x_at(i), oy + TOP + h + 16, str(threads), "middle", 10)
    out += svg_text(ox + LEFT + w / 2, oy + PANEL_H - 4, "client threads", "middle", 10)
    for mode in run.modes:
        points = ""
        for i, threads in enumerate(run.threads):
            c = run.find(mode, op, threads)
            if c:
                points += "%s,%s " % (num(x_at(i)), num(y_at(c["stats"]["ops_per_s"])))
        if points:
            colour, dash = style_of(mode)
            out += '<polyline fill="none" stroke-width="2" stroke="%s"%s points="%s"/>\n' % (
                colour, dash_attribute(dash), points)
    return out


def legend(run, width):
    out = svg_text(width / 2.0, 20, "Operations per second (log scale) against client threads", "middle", 15)
    x = 20.0
    for mode in run.modes:
        colour, dash = style_of(mode)
        out += svg_line(x, 38, x + 24, 38, colour, 'stroke-width="2"' + dash_attribute(dash))
        out += svg_text(x + 30, 42, mode, "start", 12)
        x += 130
    return out


def svg_chart(run):
    rows = (len(run.ops) + COLUMNS - 1) // COLUMNS
    width, height = COLUMNS * PANEL_W, HEADER + rows * PANEL_H
    out = '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif">\n' % (
        width, height)
    out += '<rect width="100%" height="100%" fill="white"/>\n'
    out += legend(run, width)
    for i, op in enumerate(run.ops):
        out += panel(run, op, (i % COLUMNS) * PANEL_W, HEADER + (i // COLUMNS) * PANEL_H)
    return out + "</svg>\n"


# --------------------------------------------------------------------- main


def write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main(argv):
    parser = argparse.ArgumentParser(description="Reports and target checks of a trv-bench run.")
    parser.add_argument("results", help="bench-results.json, as trv-bench writes it")
    parser.add_argument("--out", help="where the reports go (default: the results file's directory)")
    args = parser.parse_args(argv)
    try:
        with open(args.results, encoding="utf-8") as f:
            run = Run(json.load(f))
    except (OSError, ValueError) as e:
        sys.exit("bench-report: cannot read %s: %s" % (args.results, e))
    except KeyError as e:
        sys.exit("bench-report: %s holds no %s: not the results of this trv-bench" % (args.results, e))
    out = args.out or os.path.dirname(os.path.abspath(args.results))
    os.makedirs(out, exist_ok=True)
    checks = check_targets(run)
    text = text_report(run, checks)
    write(os.path.join(out, "bench-results.txt"), text)
    write(os.path.join(out, "bench-report.md"), markdown_report(run, checks))
    write(os.path.join(out, "bench-throughput.svg"), svg_chart(run))
    sys.stdout.write(text)


if __name__ == "__main__":
    main(sys.argv[1:])
