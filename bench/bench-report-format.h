/*
 * The small formatting pieces every part of the report uses: printf into a
 * string, ratios and latencies as the tables show them, JSON strings and
 * numbers.
 */
#ifndef TRV_BENCH_REPORT_FORMAT_H
#define TRV_BENCH_REPORT_FORMAT_H

#include <string>

namespace trv_bench {

std::string printf_text(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* Two decimals; empty for a ratio that could not be taken. */
std::string ratio_text(double v);
/* Latencies below 10 us keep a decimal: in-process calls take one. */
std::string latency_text(double us);
std::string json_string(const std::string &s);
std::string json_number(double v);

} // namespace trv_bench

#endif
