#!/usr/bin/env python3
"""The benchmark's targets and reports over small results files: each
target case is a run of a few cells that puts one target just inside or
just outside its limit, or leaves out what it needs.

Usage: report-test.py SCRIPTS_DIR"""

import copy
import json
import os
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

SCRIPTS = sys.argv.pop(1)
sys.dont_write_bytecode = True
sys.path.insert(0, SCRIPTS)
from bench_report import targets  # noqa: E402
from bench_report.results import Run  # noqa: E402

LATENCY = {"samples": 0, "p50_us": 0, "p99_us": 0, "mean_us": 0, "max_us": 0}
TREE = {"processes": 0, "rss_kb": 0, "pss_kb": 0, "threads": 0, "cpu_s": 0, "main_rss_kb": 0, "main_pss_kb": 0}
EMPTY_RUN = {
    "command": "trv-bench --test",
    "machine": {"cores": 4, "cpus_allowed": 4, "cpu_model": "test", "kernel": "6.1", "load_before": "0.1",
                "load_after": "0.2"},
    "settings": {"warmup_s": 0.2, "duration_s": 1, "slow_duration_s": 1, "repeat": 1, "spin_cap_us": "20"},
    "modes": ["direct", "tcp", "nospin-tcp", "unix", "nospin-unix", "shared-unix", "floor-tcp", "floor-unix"],
    "threads": [1, 8],
    "ops": ["session-info", "sign-ecdsa"],
    "op_titles": {"session-info": "C_GetSessionInfo", "sign-ecdsa": "C_SignInit + C_Sign"},
    "cells": [], "daemons": [], "allocs": [], "syscalls": [],
    "applications": {"new_apps": [], "held": {"applications": 0, "before": TREE, "held": TREE},
                     "footprint": {"measured": False, "rss_kb": 0, "pss_kb": 0, "bare_rss_kb": 0,
                                   "bare_pss_kb": 0}},
    "tls_setup": {"full": LATENCY, "resumed": LATENCY, "failures": 0, "not_resumed": 0},
}


def cell(mode, op, threads, ops_per_s, p50_us, error=""):
    return {"mode": mode, "op": op, "threads": threads, "server_cpu_us_per_op": 5, "client_cpu_us_per_op": 5,
            "stats": {"ops": 1000, "warm_ops": 100, "ops_per_s": ops_per_s, "mean_us": p50_us, "p50_us": p50_us,
                      "p99_us": 2 * p50_us, "error": error}}


def new_app(name, p50_us, spares=1):
    first = dict(LATENCY, samples=50, p50_us=p50_us, p99_us=1.2 * p50_us, mean_us=p50_us, max_us=2 * p50_us)
    return {"daemon": name, "isolated": True, "spares": spares, "first_call": first, "handshake": first,
            "failures": 0, "unsettled": 0}


def start_row(name, path, p50_us, failures=0):
    latency = dict(LATENCY, samples=20, p50_us=p50_us, p99_us=2 * p50_us, mean_us=p50_us, max_us=3 * p50_us)
    return {"name": name, "path": path, "latency": latency, "in_process": latency, "failures": failures}


# The module of the module-start rows starts in 5 ms in a process of its own
# and cycles in 200 us.
DIRECT_STARTS = [start_row("in-process cycle", "direct", 200), start_row("new processes back to back", "direct", 5000)]


def run_of(cells=(), new_apps=(), **changes):
    data = copy.deepcopy(EMPTY_RUN)
    data["cells"] = list(cells)
    data["applications"]["new_apps"] = list(new_apps)
    data.update(changes)
    return data


def verdict_of(data, target):
    found = [c for c in targets.check(Run(data)) if c.target.startswith(target)]
    assert len(found) == 1, "%d targets start with %r" % (len(found), target)
    return found[0].verdict


FLOOR_1 = cell("floor-unix", "session-info", 1, 50000, 20.0)
DIRECT_8 = cell("direct", "sign-ecdsa", 8, 10000, 800)
TLS_SETUP = {"full": dict(LATENCY, samples=10, p50_us=3000), "resumed": dict(LATENCY, samples=10, p50_us=900),
             "failures": 0, "not_resumed": 0}



def quiet_daemon(daemon_ms, application_ms):
    stats = {"rss_kb": 0, "hwm_kb": 0, "threads": 0, "cpu_s": 0}
    idle = {"connections": 0, "applications": 0, "before": TREE, "held": TREE}
    quiet = {"calls": 2000, "seconds": 1.0, "daemon_cpu_ms": daemon_ms, "application_cpu_ms": application_ms,
             "machine_idle_cpus": 3.5, "machine_cpus": 4}
    return {"name": "unix", "at_end": stats, "idle": idle, "quiet": quiet}


def syscalls(*daemon):
    """C_GetSessionInfo in-process (one getpid of the module's) and through
    the daemon: `daemon` as (name, calls, errors) per 1,000 requests."""
    direct = {"op": "session-info", "mode": "direct", "calls_per_op": 1, "ops": 1000, "seconds": 1, "daemon": [],
              "app": [{"name": "getpid", "calls": 1000, "errors": 0}]}
    served = dict(direct, mode="unix", daemon=[{"name": n, "calls": c, "errors": e} for n, c, e in daemon])
    return [direct, served]


# name, run, the target's start, its verdict
CASES = [
    ("latency within 1.15 x the floor", run_of([FLOOR_1, cell("unix", "session-info", 1, 45000, 22.0)]),
     "session-info via unix, 1 thread: p50 latency", "met"),
    ("latency beyond 1.15 x the floor", run_of([FLOOR_1, cell("unix", "session-info", 1, 40000, 24.0)]),
     "session-info via unix, 1 thread: p50 latency", "NOT MET"),
    ("no floor to compare with", run_of([cell("unix", "session-info", 1, 40000, 24.0)]),
     "session-info via unix, 1 thread: p50 latency", "not measured"),
    ("a failed cell is no measurement", run_of([FLOOR_1, cell("unix", "session-info", 1, 0, 0, "CKR_GENERAL_ERROR")]),
     "session-info via unix, 1 thread: p50 latency", "not measured"),
    ("throughput at 0.95 x direct", run_of([DIRECT_8, cell("tcp", "sign-ecdsa", 8, 9500, 840)]),
     "sign-ecdsa via tcp, 8 thread(s): ops/s >= 0.90 x direct", "met"),
    ("throughput at 0.85 x direct", run_of([DIRECT_8, cell("tcp", "sign-ecdsa", 8, 8500, 940)]),
     "sign-ecdsa via tcp, 8 thread(s): ops/s >= 0.90 x direct", "NOT MET"),
    ("back to back within 2 ms", run_of(new_apps=[new_app("spare, back to back", 1500)]),
     "new applications spare, back to back", "met"),
    ("back to back beyond 2 ms", run_of(new_apps=[new_app("spares, back to back", 2500, spares=4)]),
     "new applications spares, back to back", "NOT MET"),
    ("a spare's p50 within 1 ms", run_of(new_apps=[new_app("spare", 900)]),
     "a new application with the spare worker ready, Unix socket: connect, handshake and first C_GetInfo, p50",
     "met"),
    ("a spare's p99 beyond 1 ms", run_of(new_apps=[new_app("spare", 900)]),
     "a new application with the spare worker ready, Unix socket: connect, handshake and first C_GetInfo, p99",
     "NOT MET"),
    ("in-process cycle at 1.9 x direct",
     run_of(module_starts=DIRECT_STARTS + [start_row("in-process cycle", "daemon", 380)]),
     "in-process cycle through the daemon", "met"),
    ("in-process cycle at 2.1 x direct",
     run_of(module_starts=DIRECT_STARTS + [start_row("in-process cycle", "daemon", 420)]),
     "in-process cycle through the daemon", "NOT MET"),
    ("a failed row is no measurement",
     run_of(module_starts=DIRECT_STARTS + [start_row("in-process cycle", "daemon", 380, failures=1)]),
     "in-process cycle through the daemon", "not measured"),
    ("new processes back to back at 0.4 x direct",
     run_of(module_starts=DIRECT_STARTS + [start_row("new processes back to back", "daemon", 2000)]),
     "new processes back to back through the daemon", "met"),
    ("new processes back to back at 0.98 x direct",
     run_of(module_starts=DIRECT_STARTS + [start_row("new processes back to back", "daemon", 4900)]),
     "new processes back to back through the daemon", "NOT MET"),
    ("the eighth of a burst within 2 module starts",
     run_of(module_starts=DIRECT_STARTS + [start_row("burst of 8, the eighth ready", "daemon", 9900)]),
     "burst of 8, the eighth ready through the daemon", "met"),
    ("the eighth of a burst beyond 2 module starts",
     run_of(module_starts=DIRECT_STARTS + [start_row("burst of 8, the eighth ready", "daemon", 10100)]),
     "burst of 8, the eighth ready through the daemon", "NOT MET"),
    ("resumption 3.3 x faster", run_of(tls_setup=TLS_SETUP), "tls connection set-up", "met"),
    ("nothing served: daemon and application under 10 ms of CPU a second", run_of(daemons=[quiet_daemon(2.0, 0.5)]),
     "daemon (unix) serving nothing", "met"),
    ("nothing served: a spin that never ends", run_of(daemons=[quiet_daemon(2.0, 990.0)]),
     "daemon (unix) serving nothing", "NOT MET"),
    ("one receive per request beside a spin's tries",
     run_of(syscalls=syscalls(("recvmsg", 1400, 400), ("sendmsg", 1000, 0), ("getpid", 1000, 0))),
     "session-info via unix: the daemon makes one receive", "met"),
    ("the length field and the message in two receives",
     run_of(syscalls=syscalls(("recvmsg", 1000, 0), ("recvfrom", 1000, 0), ("sendmsg", 1000, 0),
                              ("getpid", 1000, 0))),
     "session-info via unix: the daemon makes one receive", "NOT MET"),
    ("spinning no slower at 8 threads",
     run_of([cell("unix", "sign-ecdsa", 8, 9600, 830), cell("nospin-unix", "sign-ecdsa", 8, 10000, 800)]),
     "sign-ecdsa via unix, 8 thread(s): ops/s >= 0.95 x nospin-unix", "met"),
    ("spinning slower at 8 threads",
     run_of([cell("unix", "sign-ecdsa", 8, 9000, 890), cell("nospin-unix", "sign-ecdsa", 8, 10000, 800)]),
     "sign-ecdsa via unix, 8 thread(s): ops/s >= 0.95 x nospin-unix", "NOT MET"),
    ("on two CPUs spinning is checked at one thread too",
     run_of([cell("unix", "sign-ecdsa", 1, 9600, 100), cell("nospin-unix", "sign-ecdsa", 1, 10000, 100)],
            machine=dict(EMPTY_RUN["machine"], cpus_allowed=2)),
     "sign-ecdsa via unix, 1 thread(s): ops/s >= 0.95 x nospin-unix", "met"),
]


class Targets(unittest.TestCase):
    def test_verdicts(self):
        for name, data, target, expected in CASES:
            with self.subTest(name):
                self.assertEqual(verdict_of(data, target), expected)

    def test_spinning_is_checked_at_one_thread_only_on_few_cpus(self):
        data = run_of([cell("unix", "sign-ecdsa", 1, 9600, 100), cell("nospin-unix", "sign-ecdsa", 1, 10000, 100)])
        self.assertFalse([c for c in targets.check(Run(data)) if "x nospin-unix" in c.target])

    def test_steady_allocations(self):
        def alloc(op, allocs, frees):
            rate = {"allocs": allocs, "reallocs": 0, "frees": frees, "bytes": 64 * allocs}
            return {"op": op, "calls_per_op": 2, "ops": 2000, "own": rate, "module": rate}
        data = run_of(allocs=[alloc("session-info", 1, 1), alloc("sign-ecdsa", 3, 3), alloc("random-32", 2, 1)])
        verdicts = {c.target.split(":")[0]: c.verdict for c in targets.check(Run(data)) if "steady" in c.target}
        # C_GetSessionInfo needs no block at all; the others only blocks
        # freed by the same request.
        self.assertEqual(verdicts, {"steady stream of session-info": "NOT MET", "steady stream of sign-ecdsa": "met",
                                    "steady stream of random-32": "NOT MET"})


class Reports(unittest.TestCase):
    def report(self, data):
        out = tempfile.mkdtemp()
        path = os.path.join(out, "bench-results.json")
        with open(path, "w") as f:
            json.dump(data, f)
        done = subprocess.run([sys.executable, os.path.join(SCRIPTS, "bench-report.py"), path],
                              capture_output=True, text=True)
        return out, done

    def test_writes_the_three_reports(self):
        failed = cell("tcp", "sign-ecdsa", 8, 0, 0, "CKR_DEVICE_ERROR")
        cells = [FLOOR_1, DIRECT_8, cell("unix", "session-info", 1, 45000, 22.0), failed]
        out, done = self.report(run_of(cells, new_apps=[new_app("spare", 900)], module_starts=DIRECT_STARTS))
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(out, "bench-results.txt")) as f:
            text = f.read()
        self.assertEqual(text, done.stdout)
        self.assertIn("== session-info: C_GetSessionInfo", text)
        self.assertIn("      8  tcp         failed: CKR_DEVICE_ERROR", text)
        self.assertIn("[met] session-info via unix, 1 thread: p50 latency <= 1.15 x floor-unix", text)
        with open(os.path.join(out, "bench-report.md")) as f:
            markdown = f.read()
        # Only the modes and ratios that were measured get a column.
        self.assertIn("| threads | unix | floor-unix | unix/floor |\n|---:|---:|---:|---:|\n"
                      "| 1 | 45000 (22 us) | 50000 (20 us) | 0.90 |\n| 8 | - | - | - |\n", markdown)
        self.assertIn("| in-process cycle | direct | 20 | 200 us | 400 us | 200 us | 600 us | 200 us | 400 us |\n",
                      markdown)
        svg = ElementTree.parse(os.path.join(out, "bench-throughput.svg")).getroot()
        self.assertEqual(len(svg.findall("{http://www.w3.org/2000/svg}polyline")), 3)

    def test_refuses_a_file_of_another_shape(self):
        data = run_of()
        del data["op_titles"]
        _, done = self.report(data)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("holds no 'op_titles'", done.stderr)


if __name__ == "__main__":
    unittest.main()
