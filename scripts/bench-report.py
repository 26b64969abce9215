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
import os
import sys

# The reports are a package beside this script; no bytecode is left in the
# source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_report import chart, markdown, targets, text  # noqa: E402
from bench_report.results import Run  # noqa: E402


def write(path, content):
    with open(path, "w", encoding="utf-8") as f:
        f.write(content)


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
    checks = targets.check(run)
    report = text.report(run, checks)
    write(os.path.join(out, "bench-results.txt"), report)
    write(os.path.join(out, "bench-report.md"), markdown.report(run, checks))
    write(os.path.join(out, "bench-throughput.svg"), chart.svg(run))
    sys.stdout.write(report)


if __name__ == "__main__":
    main(sys.argv[1:])
