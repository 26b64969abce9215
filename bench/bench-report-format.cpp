/*
 * Turns numbers and strings into the short pieces of text that the report is joined from.
 */
#include "bench-report-format.h"

#include <cstdarg>
#include <cstdio>

namespace trv_bench {

std::string printf_text(const char *format, ...)
{
    // Room for 1023 characters and the zero; vsnprintf cuts off the rest, so longer text is joined
    // from several calls.
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    return text;
}

std::string ratio_text(double v)
{
    return v > 0 ? printf_text("%.2f", v) : "";
}

std::string latency_text(double us)
{
    return printf_text(us < 10 ? "%.1f" : "%.0f", us);
}

std::string json_string(const std::string &s)
{
    std::string out = "\"";
    for (char ch : s) {
        // Unsigned, because a UTF-8 byte above 0x7f could otherwise be negative and be escaped
        // like a control character.
        unsigned char c = (unsigned char)ch;
        if (c == '"' || c == '\\')
            out += '\\', out += ch;
        else if (c < 0x20)
            out += printf_text("\\u%04x", c);
        else
            out += ch;
    }
    return out + "\"";
}

std::string json_number(double v)
{
    return printf_text("%.6g", v);
}

} // namespace trv_bench
