"""One run's results as trv-bench writes them, the lookups the reports and
targets make in them, and the small pieces of formatting they share."""

import math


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
        # Files of runs before the module-start rows have none.
        self.module_starts = data.get("module_starts", [])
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

    def module_start(self, name, path):
        """The module-start row `name` of `path` ('direct' or 'daemon') that
        has samples and no failure."""
        for r in self.module_starts:
            if r["name"] == name and r["path"] == path and r["latency"]["samples"] > 0 and not r["failures"]:
                return r
        return None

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
