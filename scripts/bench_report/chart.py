"""The chart: throughput against client threads, one small panel per
operation, one line per mode, written as plain SVG so that no plotting
library is needed to read it.  Thread counts sit at even steps (they
double, apart from the jump to 64).  The throughput axis is logarithmic,
whole decades per panel: in-process calls, the daemon and the floor lie
orders of magnitude apart for some operations."""

import math

PANEL_W, PANEL_H, COLUMNS = 300, 220, 4
LEFT, RIGHT, TOP, BOTTOM = 60, 12, 28, 34
HEADER = 50

# Each mode's colour and dashes; a mode missing here is drawn grey.
MODE_STYLES = {
    "direct": ("#222222", ""),
    "tcp": ("#1f77b4", ""),
    "nospin-tcp": ("#1f77b4", "6 2"),
    "tls": ("#9467bd", ""),
    "nospin-tls": ("#9467bd", "6 2"),
    "unix": ("#2ca02c", ""),
    "nospin-unix": ("#2ca02c", "6 2"),
    "shared-tcp": ("#ff7f0e", "1 2"),
    "shared-unix": ("#d62728", "1 2"),
    "floor-tcp": ("#9ecae1", "4 3"),
    "floor-spin-tcp": ("#6baed6", "2 2"),
    "floor-unix": ("#a1d99b", "4 3"),
    "floor-spin-unix": ("#74c476", "2 2"),
}


def style_of(mode):
    return MODE_STYLES.get(mode, ("#888888", ""))


def num(v):
    return "%.1f" % v


def si(v):
    if v >= 1e6:
        return "%.3gM" % (v / 1e6)
    if v >= 1e3:
        return "%.3gk" % (v / 1e3)
    return "%.3g" % v


def decades_for(low, high):
    """The decades that hold every value of the panel."""
    if low <= 0 or high <= 0:
        return 0.0, 1.0
    low_exp, high_exp = math.floor(math.log10(low)), math.ceil(math.log10(high))
    return float(low_exp), float(high_exp if high_exp > low_exp else low_exp + 1)


def svg_text(x, y, s, anchor="middle", size=11):
    return '<text x="%s" y="%s" text-anchor="%s" font-size="%d">%s</text>\n' % (num(x), num(y), anchor, size, s)


def svg_line(x1, y1, x2, y2, colour, extra=""):
    return '<line x1="%s" y1="%s" x2="%s" y2="%s" stroke="%s" %s/>\n' % (
        num(x1), num(y1), num(x2), num(y2), colour, extra)


def dash_attribute(dash):
    return ' stroke-dasharray="%s"' % dash if dash else ""


def panel(run, op, ox, oy):
    w, h = float(PANEL_W - LEFT - RIGHT), float(PANEL_H - TOP - BOTTOM)
    rates = [c["stats"]["ops_per_s"] for c in run.cells
             if c["op"] == op and not c["stats"]["error"] and c["stats"]["ops_per_s"] > 0]
    low_exp, high_exp = decades_for(min(rates, default=0), max(rates, default=0))
    n = len(run.threads)

    def x_at(i):
        return ox + LEFT + (w * i / (n - 1) if n > 1 else w / 2)

    def y_at(v):
        e = math.log10(v) if v > 0 else low_exp
        return oy + TOP + h - h * (e - low_exp) / (high_exp - low_exp)

    out = svg_text(ox + PANEL_W / 2.0, oy + 16, op, "middle", 13)
    e = low_exp
    while e <= high_exp:
        v = math.pow(10.0, e)
        out += svg_line(ox + LEFT, y_at(v), ox + LEFT + w, y_at(v), "#cccccc")
        out += svg_text(ox + LEFT - 6, y_at(v) + 4, si(v), "end", 10)
        if e < high_exp:
            for m in range(2, 10):
                out += svg_line(ox + LEFT, y_at(m * v), ox + LEFT + w, y_at(m * v), "#f0f0f0")
        e += 1
    for i, threads in enumerate(run.threads):
        out += svg_text(x_at(i), oy + TOP + h + 16, str(threads), "middle", 10)
    out += svg_text(ox + LEFT + w / 2, oy + PANEL_H - 4, "client threads", "middle", 10)
    for mode in run.modes:
        points = ""
        for i, threads in enumerate(run.threads):
            c = run.find(mode, op, threads)
            if c:
                points += "%s,%s " % (num(x_at(i)), num(y_at(c["stats"]["ops_per_s"])))
        if points:
            colour, dash = style_of(mode)
            out += '<polyline fill="none" stroke-width="2" stroke="%s"%s points="%s"/>\n' % (
                colour, dash_attribute(dash), points)
    return out


def legend(run, width):
    out = svg_text(width / 2.0, 20, "Operations per second (log scale) against client threads", "middle", 15)
    x = 20.0
    for mode in run.modes:
        colour, dash = style_of(mode)
        out += svg_line(x, 38, x + 24, 38, colour, 'stroke-width="2"' + dash_attribute(dash))
        out += svg_text(x + 30, 42, mode, "start", 12)
        x += 130
    return out


def svg(run):
    rows = (len(run.ops) + COLUMNS - 1) // COLUMNS
    width, height = COLUMNS * PANEL_W, HEADER + rows * PANEL_H
    out = '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif">\n' % (
        width, height)
    out += '<rect width="100%" height="100%" fill="white"/>\n'
    out += legend(run, width)
    for i, op in enumerate(run.ops):
        out += panel(run, op, (i % COLUMNS) * PANEL_W, HEADER + (i // COLUMNS) * PANEL_H)
    return out + "</svg>\n"
