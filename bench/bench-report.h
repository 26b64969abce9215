/*
 * The written results of a run: a text table for people, CSV and JSON for
 * tools and docs, and a Markdown summary for docs/performance.md.
 */
#ifndef TRV_BENCH_REPORT_H
#define TRV_BENCH_REPORT_H

#include "bench-results.h"

#include <string>

namespace trv_bench {

std::string text_report(const RunResults &r);
std::string csv_report(const RunResults &r);
std::string json_report(const RunResults &r);
std::string markdown_report(const RunResults &r);

/* The chart of throughput against client threads, one panel per operation. */
std::string svg_chart(const RunResults &r);

} // namespace trv_bench

#endif
