/*
 * The report's part on application isolation: a new application's first
 * call, and the memory of many applications and of idle connections
 * spread over a few, each in text, Markdown and JSON.
 */
#ifndef TRV_BENCH_REPORT_APPLICATIONS_H
#define TRV_BENCH_REPORT_APPLICATIONS_H

#include "bench-results.h"

#include <string>

namespace trv_bench {

std::string applications_text(const RunResults &r);
std::string applications_markdown(const RunResults &r);
std::string applications_json(const RunResults &r);

} // namespace trv_bench

#endif
