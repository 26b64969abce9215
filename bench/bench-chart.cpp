/*
 * The chart: throughput against client threads, one small panel per
 * operation, one line per mode.  Written by hand as SVG, so no plotting
 * library is needed to read it.  Thread counts sit at even steps (they
 * double, apart from the jump to 64).  The throughput axis is logarithmic,
 * whole decades per panel: in-process calls, the daemon and the floor lie
 * orders of magnitude apart for some operations.
 */
#include "bench-report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace trv_bench {

namespace {

constexpr int kPanelW = 300, kPanelH = 220, kColumns = 4;
// The margins leave a plot area of 300 - 60 - 12 = 228 by 220 - 28 - 34 = 158 units.
constexpr int kLeft = 60, kRight = 12, kTop = 28, kBottom = 34;
constexpr int kHeader = 50;

/* In the order of kModes: direct, tcp, nospin-tcp, tls, nospin-tls, unix,
 * nospin-unix, shared-tcp, shared-unix, floor-tcp, floor-spin-tcp,
 * floor-unix, floor-spin-unix. */
const char *const kColours[] = {"#222222", "#1f77b4", "#1f77b4", "#9467bd", "#9467bd", "#2ca02c", "#2ca02c",
                                "#ff7f0e", "#d62728", "#9ecae1", "#6baed6", "#a1d99b", "#74c476"};
// An empty string means a solid line; the drawing code tests the first character.
const char *const kDashes[] = {"", "", "6 2", "", "6 2", "", "6 2", "1 2", "1 2", "4 3", "2 2", "4 3", "2 2"};
// The drawing loops index both arrays by position in kModes, so a new mode needs an entry at the
// same place in each, and a new count here.
static_assert(sizeof(kColours) / sizeof(kColours[0]) == 13 && sizeof(kDashes) / sizeof(kDashes[0]) == 13,
              "a colour and a dash for every mode");

std::string num(double v)
{
    char t[32];
    snprintf(t, sizeof(t), "%.1f", v);
    return t;
}

// Shortens to three significant digits with a suffix: 1500 becomes "1.5k" and 2000000 becomes
// "2M".
std::string si(double v)
{
    char t[32];
    if (v >= 1e6)
        snprintf(t, sizeof(t), "%.3gM", v / 1e6);
    else if (v >= 1e3)
        snprintf(t, sizeof(t), "%.3gk", v / 1e3);
    else
        snprintf(t, sizeof(t), "%.3g", v);
    return t;
}

/* The decades that hold every value of the panel. */
struct Decades {
    // Exponents of ten; the defaults, 1 to 10, serve a panel without any usable value.
    double low_exp = 0, high_exp = 1;
};

// Rounds outwards to whole decades: 350 and 42000 have logarithms of about 2.54 and 4.62, which
// gives exponents 2 and 5, an axis from 100 to 100000.
Decades decades_for(double low, double high)
{
    Decades d;
    if (low <= 0 || high <= 0)
        return d;
    d.low_exp = std::floor(std::log10(low));
    d.high_exp = std::ceil(std::log10(high));
    // When both values are the same power of ten, floor and ceil agree (1000 gives 3 and 3).
    // Without the extra decade the y scale would divide by zero.
    if (d.high_exp <= d.low_exp)
        d.high_exp = d.low_exp + 1;
    return d;
}

// `y` is the text's baseline, and `s` enters the markup as it is, so it must not hold characters
// that XML reserves.
std::string text(double x, double y, const std::string &s, const char *anchor = "middle", int size = 11)
{
    return "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\" text-anchor=\"" + anchor + "\" font-size=\"" +
           std::to_string(size) + "\">" + s + "</text>\n";
}

std::string line(double x1, double y1, double x2, double y2, const char *colour, const char *extra = "")
{
    return "<line x1=\"" + num(x1) + "\" y1=\"" + num(y1) + "\" x2=\"" + num(x2) + "\" y2=\"" + num(y2) +
           "\" stroke=\"" + colour + "\" " + extra + "/>\n";
}

// `ox` and `oy` are the panel's top left corner in the whole chart; everything drawn here adds
// them itself, as there is no SVG group or transform.
std::string panel(const RunResults &r, const std::string &op, int ox, int oy)
{
    const double w = kPanelW - kLeft - kRight, h = kPanelH - kTop - kBottom;
    double low = 0, high = 0;
    for (const CellRecord &c : r.cells)
        if (c.op == op && c.stats.error.empty() && c.stats.ops_per_s > 0) {
            // Zero stands for "no value yet", which is unambiguous because the condition above
            // admits positive rates only.
            low = low > 0 ? std::min(low, c.stats.ops_per_s) : c.stats.ops_per_s;
            high = std::max(high, c.stats.ops_per_s);
        }
    Decades dec = decades_for(low, high);
    size_t n = r.threads.size();
    // Spaces the thread counts evenly by index, not by value: 5 counts lie 228 / 4 = 57 units
    // apart. A single count goes in the middle, which also avoids dividing by zero.
    auto x_at = [&](size_t i) { return ox + kLeft + (n > 1 ? w * (double)i / (double)(n - 1) : w / 2); };
    // SVG's y grows downwards, so the height is subtracted from the bottom edge. With exponents 2
    // to 5, a value of 1000 lies a third of the way up, about 52.7 of 158 units. Zero has no
    // logarithm and is put on the bottom edge.
    auto y_at = [&](double v) {
        double e = v > 0 ? std::log10(v) : dec.low_exp;
        return oy + kTop + h - h * (e - dec.low_exp) / (dec.high_exp - dec.low_exp);
    };

    std::string out = text(ox + kPanelW / 2.0, oy + 16, op, "middle", 13);
    // The grid is written before the curves because SVG paints in document order. Faint lines mark
    // 2 to 9 times each power of ten, except above the top one, where they would leave the plot.
    for (double e = dec.low_exp; e <= dec.high_exp; ++e) {
        double v = std::pow(10.0, e);
        out += line(ox + kLeft, y_at(v), ox + kLeft + w, y_at(v), "#cccccc");
        out += text(ox + kLeft - 6, y_at(v) + 4, si(v), "end", 10);
        for (int m = 2; m < 10 && e < dec.high_exp; ++m)
            out += line(ox + kLeft, y_at(m * v), ox + kLeft + w, y_at(m * v), "#f0f0f0");
    }
    for (size_t i = 0; i < n; ++i)
        out += text(x_at(i), oy + kTop + h + 16, std::to_string(r.threads[i]), "middle", 10);
    out += text(ox + kLeft + w / 2, oy + kPanelH - 4, "client threads", "middle", 10);
    for (size_t m = 0; m < kModes.size(); ++m) {
        std::string points;
        // A cell that was not recorded adds no point, so the polyline joins its neighbours
        // directly.
        for (size_t i = 0; i < n; ++i)
            if (const CellRecord *c = r.find(kModes[m], op, r.threads[i]))
                points += num(x_at(i)) + "," + num(y_at(c->stats.ops_per_s)) + " ";
        if (points.empty())
            continue;
        out += "<polyline fill=\"none\" stroke-width=\"2\" stroke=\"" + std::string(kColours[m]) + "\"" +
               (*kDashes[m] ? " stroke-dasharray=\"" + std::string(kDashes[m]) + "\"" : std::string()) +
               " points=\"" + points + "\"/>\n";
    }
    return out;
}

std::string legend(int width)
{
    std::string out = text(width / 2.0, 20, "Operations per second (log scale) against client threads", "middle", 15);
    double x = 20;
    for (size_t m = 0; m < kModes.size(); ++m) {
        // Uses the same colour and dash entries as the curves, so a change to the arrays reaches
        // both.
        std::string style = std::string("stroke-width=\"2\"") +
                            (*kDashes[m] ? " stroke-dasharray=\"" + std::string(kDashes[m]) + "\"" : std::string());
        out += line(x, 38, x + 24, 38, kColours[m], style.c_str());
        out += text(x + 30, 42, kModes[m], "start", 12);
        x += 130;
    }
    return out;
}

} // namespace

std::string svg_chart(const RunResults &r)
{
    // Rounds up to whole rows: 9 operations give (9 + 3) / 4 = 3 rows and a height of 50 + 3 * 220
    // = 710.
    int rows = ((int)r.ops.size() + kColumns - 1) / kColumns;
    int width = kColumns * kPanelW, height = kHeader + rows * kPanelH;
    std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) + "\" height=\"" +
                      std::to_string(height) + "\" font-family=\"sans-serif\">\n";
    out += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    out += legend(width);
    // Fills the grid row by row: index 5 is column 1 of row 1, at x 300 and y 50 + 220 = 270.
    for (size_t i = 0; i < r.ops.size(); ++i)
        out += panel(r, r.ops[i], (int)(i % kColumns) * kPanelW, kHeader + (int)(i / kColumns) * kPanelH);
    return out + "</svg>\n";
}

} // namespace trv_bench
