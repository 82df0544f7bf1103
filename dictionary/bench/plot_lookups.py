#!/usr/bin/env python3
"""Draws ns per lookup against key count from the JSON output of dd_bench.

Usage: plot_lookups.py BENCH_JSON OUTPUT_SVG

Reads the medians of lookup/<container>/<hit|miss>/<keys> and writes an SVG
with two panels (present and absent keys), both axes logarithmic, one line per
container: libhalvinedd, GHashTable and std::unordered_map. Standard library
only.
"""
import json
import math
import sys

CONTAINERS = [("dd", "libhalvinedd", "#1b6ac9"), ("glib", "GHashTable (g_str_hash)", "#d9480f"),
              ("umap", "std::unordered_map", "#2b8a3e")]
KINDS = [("hit", "present keys (hits)"), ("miss", "absent keys (misses)")]

PANEL_W, PANEL_H = 380, 300
MARGIN_L, MARGIN_R, MARGIN_T, MARGIN_B = 64, 20, 40, 56
GAP = 30


def medians(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    found = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        parts = b["run_name"].split("/")
        if len(parts) != 4 or parts[0] != "lookup":
            continue
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        found[(parts[1], parts[2], int(parts[3]))] = b["real_time"] * scale
    return found


def log_ticks(lo, hi):
    ticks = []
    e = math.floor(math.log10(lo))
    while 10 ** e <= hi * 1.0001:
        for m in (1, 2, 5):
            v = m * 10 ** e
            if lo * 0.9999 <= v <= hi * 1.0001:
                ticks.append(v)
        e += 1
    return ticks


def label(v):
    if v >= 1e6:
        return "%gM" % (v / 1e6)
    if v >= 1e3:
        return "%gk" % (v / 1e3)
    return "%g" % v


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    data = medians(sys.argv[1])
    if not data:
        sys.exit("no lookup medians in " + sys.argv[1])
    counts = sorted({k[2] for k in data})
    values = list(data.values())
    y_lo = 10 ** math.floor(math.log10(min(values)))
    y_hi = 10 ** math.ceil(math.log10(max(values)))
    x_lo, x_hi = counts[0], counts[-1]

    width = MARGIN_L + 2 * PANEL_W + GAP + MARGIN_R
    height = MARGIN_T + PANEL_H + MARGIN_B + 28
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
           'font-family="sans-serif" font-size="12">' % (width, height),
           '<rect width="100%" height="100%" fill="white"/>']

    def px(x, left):
        return left + (math.log10(x) - math.log10(x_lo)) / (math.log10(x_hi) - math.log10(x_lo)) * PANEL_W

    def py(y):
        return MARGIN_T + PANEL_H - (math.log10(y) - math.log10(y_lo)) / (math.log10(y_hi) - math.log10(y_lo)) * PANEL_H

    for i, (kind, title) in enumerate(KINDS):
        left = MARGIN_L + i * (PANEL_W + GAP)
        out.append('<text x="%.1f" y="%d" text-anchor="middle" font-size="14">%s</text>'
                   % (left + PANEL_W / 2, MARGIN_T - 14, title))
        for t in log_ticks(y_lo, y_hi):
            y = py(t)
            out.append('<line x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" stroke="#ddd"/>' % (left, y, left + PANEL_W, y))
            if i == 0:
                out.append('<text x="%.1f" y="%.1f" text-anchor="end" dominant-baseline="middle">%s</text>'
                           % (left - 6, y, label(t)))
        for c in counts:
            x = px(c, left)
            out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#ddd"/>' % (x, MARGIN_T, x, MARGIN_T + PANEL_H))
            out.append('<text x="%.1f" y="%d" text-anchor="middle">%s</text>' % (x, MARGIN_T + PANEL_H + 16, label(c)))
        out.append('<rect x="%d" y="%d" width="%d" height="%d" fill="none" stroke="#444"/>'
                   % (left, MARGIN_T, PANEL_W, PANEL_H))
        out.append('<text x="%.1f" y="%d" text-anchor="middle">keys in the container</text>'
                   % (left + PANEL_W / 2, MARGIN_T + PANEL_H + 36))
        for key, _, colour in CONTAINERS:
            points = [(px(c, left), py(data[(key, kind, c)])) for c in counts if (key, kind, c) in data]
            if not points:
                continue
            out.append('<polyline fill="none" stroke="%s" stroke-width="2" points="%s"/>'
                       % (colour, " ".join("%.1f,%.1f" % p for p in points)))
            for x, y in points:
                out.append('<circle cx="%.1f" cy="%.1f" r="3" fill="%s"/>' % (x, y, colour))
    out.append('<text transform="translate(16,%.1f) rotate(-90)" text-anchor="middle">ns per lookup (median)</text>'
               % (MARGIN_T + PANEL_H / 2))
    x = MARGIN_L
    y = height - 12
    for _, name, colour in CONTAINERS:
        out.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="%s" stroke-width="3"/>' % (x, y - 4, x + 22, y - 4, colour))
        out.append('<text x="%d" y="%d">%s</text>' % (x + 28, y, name))
        x += 28 + 8 * len(name) + 30
    out.append("</svg>")
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
