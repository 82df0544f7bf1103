#!/usr/bin/env python3
"""Draws time per lookup against key count from the JSON output of dd_bench.

Usage: plot_lookups.py BENCH_JSON OUTPUT_SVG [CAPTION]

Reads every run of <probe>/random/<container>/<keys> (probe: hit-added,
hit-shuffled, miss) and writes an SVG with one panel per probe, both axes
logarithmic, one line per container through the medians of its runs (thread
CPU time per lookup), and a band from the lowest to the highest run, so that
the spread between runs shows. CAPTION, if given, is written under the plot
(the machine and the commit measured). Standard library only.
"""
import json
import math
import sys

CONTAINERS = [("dd", "dictionary, capacity = key count", "#1b6ac9"),
              ("dd257", "dd_new_dictionary() (257 buckets)", "#7b2cbf"),
              ("glib", "GHashTable (g_str_hash, owns g_strdup copies)", "#d9480f")]
PROBES = [("hit-shuffled", "present keys, shuffled"),
          ("hit-added", "present keys, in the order added"),
          ("miss", "absent keys, shuffled")]
KEYS = "random"

PANEL_W, PANEL_H = 300, 300
MARGIN_L, MARGIN_R, MARGIN_T, MARGIN_B = 70, 20, 40, 116
GAP = 40
UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def runs(path):
    """(container, probe, keys) -> list of ns per lookup, one per run; and the
    figures taken on fewer keys than their count (a fill stopped by the bench's
    time limit)."""
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    found = {}
    partial = set()  # figures taken on a dictionary whose fill was stopped
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        parts = [p for p in b["run_name"].split("/") if ":" not in p and p != "real_time"]
        if len(parts) != 4 or parts[1] != KEYS or parts[0] not in dict(PROBES):
            continue
        ns = b["cpu_time"] * UNIT_NS[b.get("time_unit", "ns")]
        key = (parts[2], parts[0], int(parts[3]))
        found.setdefault(key, []).append(ns)
        if b.get("keys", key[2]) < key[2]:
            partial.add(key)
    return found, partial


def median(values):
    v = sorted(values)
    m = len(v) // 2
    return v[m] if len(v) % 2 else (v[m - 1] + v[m]) / 2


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


def count_label(v):
    if v >= 1e6:
        return "%g M" % (v / 1e6)
    if v >= 1e3:
        return "%g k" % (v / 1e3)
    return "%g" % v


def time_label(ns):
    if ns >= 1e6:
        return "%g ms" % (ns / 1e6)
    if ns >= 1e3:
        return "%g µs" % (ns / 1e3)
    return "%g ns" % ns


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    data, partial = runs(sys.argv[1])
    if not data:
        sys.exit("no lookup runs on %s keys in %s" % (KEYS, sys.argv[1]))
    caption = sys.argv[3] if len(sys.argv) == 4 else ""
    counts = sorted({k[2] for k in data})
    values = [x for v in data.values() for x in v]
    y_lo = 10 ** math.floor(math.log10(min(values)))
    y_hi = 10 ** math.ceil(math.log10(max(values)))
    x_lo, x_hi = counts[0], counts[-1]
    if x_lo == x_hi:  # one key count: centre it
        x_lo, x_hi = x_lo / 10, x_hi * 10

    width = MARGIN_L + len(PROBES) * PANEL_W + (len(PROBES) - 1) * GAP + MARGIN_R
    height = MARGIN_T + PANEL_H + MARGIN_B
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
           'font-family="sans-serif" font-size="12">' % (width, height),
           '<rect width="100%" height="100%" fill="white"/>']

    def px(x, left):
        return left + (math.log10(x) - math.log10(x_lo)) / (math.log10(x_hi) - math.log10(x_lo)) * PANEL_W

    def py(y):
        return MARGIN_T + PANEL_H - (math.log10(y) - math.log10(y_lo)) / (math.log10(y_hi) - math.log10(y_lo)) * PANEL_H

    for i, (probe, title) in enumerate(PROBES):
        left = MARGIN_L + i * (PANEL_W + GAP)
        out.append('<text x="%.1f" y="%d" text-anchor="middle" font-size="14">%s</text>'
                   % (left + PANEL_W / 2, MARGIN_T - 14, title))
        for t in log_ticks(y_lo, y_hi):
            y = py(t)
            out.append('<line x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" stroke="#ddd"/>' % (left, y, left + PANEL_W, y))
            if i == 0:
                out.append('<text x="%.1f" y="%.1f" text-anchor="end" dominant-baseline="middle">%s</text>'
                           % (left - 6, y, time_label(t)))
        for c in counts:
            x = px(c, left)
            out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#ddd"/>' % (x, MARGIN_T, x, MARGIN_T + PANEL_H))
            out.append('<text x="%.1f" y="%d" text-anchor="middle">%s</text>'
                       % (x, MARGIN_T + PANEL_H + 16, count_label(c)))
        out.append('<rect x="%d" y="%d" width="%d" height="%d" fill="none" stroke="#444"/>'
                   % (left, MARGIN_T, PANEL_W, PANEL_H))
        out.append('<text x="%.1f" y="%d" text-anchor="middle">keys in the container</text>'
                   % (left + PANEL_W / 2, MARGIN_T + PANEL_H + 34))
        for key, _, colour in CONTAINERS:
            cells = [(c, data[(key, probe, c)]) for c in counts if (key, probe, c) in data]
            if not cells:
                continue
            low = [(px(c, left), py(min(v))) for c, v in cells]
            high = [(px(c, left), py(max(v))) for c, v in cells]
            band = high + list(reversed(low))
            out.append('<polygon fill="%s" fill-opacity="0.18" stroke="none" points="%s"/>'
                       % (colour, " ".join("%.1f,%.1f" % p for p in band)))
            for (x, y1), (_, y2) in zip(low, high):
                out.append('<line x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" stroke="%s" stroke-width="1.5"/>'
                           % (x, y1, x, y2, colour))
            points = [(px(c, left), py(median(v)), (key, probe, c) in partial) for c, v in cells]
            out.append('<polyline fill="none" stroke="%s" stroke-width="2" points="%s"/>'
                       % (colour, " ".join("%.1f,%.1f" % p[:2] for p in points)))
            for x, y, bound in points:
                out.append('<circle cx="%.1f" cy="%.1f" r="%d" fill="%s" stroke="%s" stroke-width="1.5"/>'
                           % (x, y, 4 if bound else 3, "white" if bound else colour, colour))
    out.append('<text transform="translate(16,%.1f) rotate(-90)" text-anchor="middle">'
               'time per lookup (median; band: lowest to highest run)</text>' % (MARGIN_T + PANEL_H / 2))
    x = MARGIN_L
    y = MARGIN_T + PANEL_H + 62
    for _, name, colour in CONTAINERS:
        out.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="%s" stroke-width="3"/>'
                   % (x, y - 4, x + 22, y - 4, colour))
        out.append('<text x="%d" y="%d">%s</text>' % (x + 28, y, name))
        x += 28 + int(6.6 * len(name)) + 24
    if partial:
        out.append('<text x="%d" y="%d" fill="#555">open circle: the fill stopped at the time limit, so the figure '
                   'was taken on fewer keys and is a lower bound</text>' % (MARGIN_L, MARGIN_T + PANEL_H + 80))
    if caption:
        out.append('<text x="%d" y="%d" fill="#555">%s</text>'
                   % (MARGIN_L, MARGIN_T + PANEL_H + 100, caption.replace("&", "&amp;").replace("<", "&lt;")))
    out.append("</svg>")
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
