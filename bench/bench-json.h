/*
 * The results of a run as one JSON document: every figure as it was
 * measured, with the run's settings and machine.  scripts/bench-report.py
 * reads it, writes the text, Markdown and SVG reports and checks the
 * targets; other tools can read it the same way.
 */
#ifndef TRV_BENCH_JSON_H
#define TRV_BENCH_JSON_H

#include "bench-results.h"

#include <string>

namespace trv_bench {

std::string results_json(const RunResults &r);

} // namespace trv_bench

#endif
