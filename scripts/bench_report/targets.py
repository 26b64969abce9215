"""The benchmark's targets, checked against one run.  Each is a ratio or a
bound over cells of the same run, so that the machine's load hits both
sides alike, and each names the cells it compares, so a reader can find
them in the table.  The limits are the tables and constants at the top."""

import math

from .results import mb, per_application, ratio, served_by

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

# Per request, at most: receives that brought bytes (one for the length
# field and the message together; the tries of a spin that found nothing
# are counted apart, strace's errors) and gather sends of the daemon, and
# its other system calls beyond the module's own (the timed log flushes and
# the spin's readings of the machine's idle CPUs, a few per second).
RECEIVES_PER_REQUEST = 1.01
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
# Modules got ready (the daemon with default settings against the module
# loaded by the process itself, p50): the in-process cycle (C_Initialize,
# three calls, C_Finalize) at most this many times direct; a new process
# back to back at most this fraction of one loading the module itself; the
# eighth of a burst of 8 ready within this many module starts (one new
# process loading the module itself, back to back).
IN_PROCESS_CYCLE, BACK_TO_BACK_PROCESSES, BURST = "in-process cycle", "new processes back to back", \
    "burst of 8, the eighth ready"
MODULE_START_TARGETS = (
    # row of the daemon, row of direct it is held against, limit of the ratio
    (IN_PROCESS_CYCLE, IN_PROCESS_CYCLE, 2.0),
    (BACK_TO_BACK_PROCESSES, BACK_TO_BACK_PROCESSES, 0.5),
    (BURST, BACK_TO_BACK_PROCESSES, 2.0),
)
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

# A daemon and the application while nothing is served, right after quick
# calls (which spin while the machine has an idle CPU): at most this much
# CPU time each, per second.
QUIET_CPU_MS_PER_S = 10.0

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
    t.measured += "; CPU per op %.0f us (daemon %.0f + application %.0f) vs direct %.0f us" % (
        cpu_per_op(run.find(mode, op, n)), run.find(mode, op, n)["server_cpu_us_per_op"],
        run.find(mode, op, n)["client_cpu_us_per_op"], run.find("direct", op, n)["client_cpu_us_per_op"])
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


def quiet_cpu(d):
    t = Check("daemon (%s) serving nothing after quick calls: daemon and application CPU each "
              "< %.0f ms per s" % (d["name"], QUIET_CPU_MS_PER_S))
    q = d.get("quiet")
    if not q or not q["calls"] or q["seconds"] <= 0:
        return t
    daemon, app = q["daemon_cpu_ms"] / q["seconds"], q["application_cpu_ms"] / q["seconds"]
    t.measured = "over %.2f s after %d calls: daemon %.1f ms, application %.1f ms per s; machine %s" % (
        q["seconds"], q["calls"], daemon, app,
        "%.1f of %d CPUs idle" % (q["machine_idle_cpus"], q["machine_cpus"]) if q["machine_idle_cpus"] >= 0
        else "idle CPUs unknown")
    t.verdict = verdict(daemon < QUIET_CPU_MS_PER_S and app < QUIET_CPU_MS_PER_S)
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
    t = Check("%s via %s: the daemon makes one receive and one gather send per request, plus logging and "
              "a spin's tries" % (s["op"], s["mode"]))
    base = next((b for b in run.syscalls if b["op"] == s["op"] and b["mode"] == "direct"), None)
    requests = float(s["ops"] * s["calls_per_op"])
    recv = tries = send = extra = 0.0
    detail = ""
    for c in s["daemon"]:
        module_calls = calls_of(base["app"], c["name"]) * s["ops"] / base["ops"] if base else 0.0
        if c["name"] in SOCKET_RECEIVES:
            # A receive that failed is a spin's try that found nothing.
            failed = c.get("errors", 0)
            recv += c["calls"] - failed
            tries += failed
        elif c["name"] in SOCKET_SENDS:
            send += c["calls"]
        else:
            extra += max(0.0, c["calls"] - module_calls)
        detail += " %s=%.3f" % (c["name"], ratio(c["calls"], requests))
    recv, tries, send, extra = (ratio(recv, requests), ratio(tries, requests), ratio(send, requests),
                                ratio(extra, requests))
    t.measured = ("per request: %.2f receives (and %.2f tries that found nothing), %.2f sends, %.3f other calls "
                  "beyond the module's own;" % (recv, tries, send, extra)) + detail
    if not base or not s["daemon"]:
        return t
    # The only other calls allowed are the main thread's timed log flushes
    # and the spin's readings of /proc/stat: a few per second, far below one
    # per request.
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


def module_start(run, name, base, limit):
    t = Check("%s through the daemon (default settings) at most %.1f x %s direct, p50" % (
        name, limit, "one new process loading the module itself, back to back," if name != base else "the same"))
    d, b = run.module_start(name, "daemon"), run.module_start(base, "direct")
    if not d or not b:
        return t
    r = ratio(d["latency"]["p50_us"], b["latency"]["p50_us"])
    t.measured = "daemon p50 %.0f us (p99 %.0f us), direct p50 %.0f us (p99 %.0f us): %.2f x" % (
        d["latency"]["p50_us"], d["latency"]["p99_us"], b["latency"]["p50_us"], b["latency"]["p99_us"], r)
    t.verdict = verdict(r <= limit)
    return t


def module_start_targets(run):
    if not run.module_starts:
        return []
    return [module_start(run, name, base, limit) for name, base, limit in MODULE_START_TARGETS]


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


def check(run):
    """Every target in the order the reports list them."""
    checks = []
    for kind, op, n, limit in MODE_TARGETS:
        for mode in DAEMON_MODES:
            if kind == LATENCY_OVER_FLOOR:
                checks.append(latency_over_floor(run, op, mode, limit))
            else:
                checks.append(throughput_over_direct(run, op, mode, n, limit))
    checks += [idle_rss(d) for d in run.daemons]
    checks += [quiet_cpu(d) for d in run.daemons if d.get("quiet", {}).get("calls")]
    checks += [scale_64_over_16(run, op, mode) for op in run.ops for mode in DAEMON_MODES]
    checks += [steady_allocations(a) for a in run.allocs]
    checks += [syscalls_per_request(run, s) for s in run.syscalls if s["mode"] != "direct"]
    checks += isolation_targets(run)
    checks += module_start_targets(run)
    checks += tls_targets(run)
    checks += spin_targets(run)
    return checks
