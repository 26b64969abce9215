"""The benchmark's reports and targets over its results file (see
scripts/bench-report.py)."""
