#!/usr/bin/env python3
"""Checks that the rate limiter's timeline picture reads right, as rendered.

Each label is rendered on its own with rsvg-convert and measured by its ink:
no label may touch another label, a grant's dot or the picture's edge, and a
label that starts inside a box must end inside it. Every "sleeps X s" label
must give the length of the box in its row, and every time a panel's caption
states must be where that panel's last grant is drawn on its axis.

Checked: the shipped docs/ratewall-timeline.svg, and pictures the tool draws
from made-up runs that put boxes and labels near the edges. The tool's
attribution of the trace's sleeps to the reads is checked on a made-up trace.

    check-timeline-svg.py <source dir>

Exits 77 (skipped) when rsvg-convert is not installed.
"""
import importlib.util
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib
import xml.etree.ElementTree as ET

NS = "{http://www.w3.org/2000/svg}"
# How far beyond the picture's edges a label is rendered, to see ink there.
MARGIN = 300
# A sleep's box is the call around it, a little longer than the sleep.
SECONDS_TOLERANCE = 0.05

failures = []


def fail(where, message):
    failures.append(f"{where}: {message}")
    print(f"FAIL: {where}: {message}")


def png_rows(data):
    """Decodes a non-interlaced 8-bit RGBA or RGB PNG into rows of bytes."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, width = 8, b"", 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and colour in (2, 6) and interlace == 0, "unexpected PNG format"
            channels = 4 if colour == 6 else 3
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        if kind == 1:
            for i in range(channels, stride):
                line[i] = (line[i] + line[i - channels]) & 255
        elif kind == 2:
            for i in range(stride):
                line[i] = (line[i] + previous[i]) & 255
        elif kind == 3:
            for i in range(stride):
                left = line[i - channels] if i >= channels else 0
                line[i] = (line[i] + ((left + previous[i]) >> 1)) & 255
        elif kind == 4:
            for i in range(stride):
                a = line[i - channels] if i >= channels else 0
                b = previous[i]
                c = previous[i - channels] if i >= channels else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else b if pb <= pc else c
                line[i] = (line[i] + pred) & 255
        rows.append(bytes(line))
        previous = line
    return width, channels, rows


def ink_box(root, text, workdir):
    """The ink of one text element as (x0, y0, x1, y1) in picture units, or
    None when it draws nothing. Rendered alone in a band around its baseline
    that reaches MARGIN beyond the picture's left and right edges."""
    width = float(root.get("width"))
    baseline = float(text.get("y"))
    size = float(text.get("font-size") or root.get("font-size") or 12)
    top, band = baseline - 2 * size, 3 * size
    lone = ET.Element("svg", {
        "xmlns": "http://www.w3.org/2000/svg",
        "width": str(width + 2 * MARGIN), "height": str(band),
        "viewBox": f"{-MARGIN} {top} {width + 2 * MARGIN} {band}",
        "font-family": root.get("font-family", "sans-serif"),
        "font-size": root.get("font-size", "12"),
    })
    ET.SubElement(lone, "rect", {"x": str(-MARGIN), "y": str(top), "width": str(width + 2 * MARGIN),
                                 "height": str(band), "fill": "white"})
    copy = ET.SubElement(lone, "text", dict(text.attrib, fill="black"))
    copy.text = text.text
    svg_path = os.path.join(workdir, "label.svg")
    png_path = os.path.join(workdir, "label.png")
    ET.ElementTree(lone).write(svg_path)
    subprocess.run(["rsvg-convert", svg_path, "-o", png_path], check=True)
    with open(png_path, "rb") as f:
        columns, channels, rows = png_rows(f.read())
    x0 = y0 = x1 = y1 = None
    for y, row in enumerate(rows):
        inked = [i // channels for i in range(0, len(row), channels) if row[i] < 160]
        if inked:
            y0 = y if y0 is None else y0
            y1 = y + 1
            x0 = inked[0] if x0 is None else min(x0, inked[0])
            x1 = inked[-1] + 1 if x1 is None else max(x1, inked[-1] + 1)
    if x0 is None:
        return None
    return (x0 - MARGIN, top + y0, x1 - MARGIN, top + y1)


def overlap(a, b):
    return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]


def inside(inner, outer):
    return outer[0] <= inner[0] and inner[2] <= outer[2] and outer[1] <= inner[1] and inner[3] <= outer[3]


def check_picture(name, svg_text, workdir):
    root = ET.fromstring(svg_text)
    width, height = float(root.get("width")), float(root.get("height"))
    texts = [t for t in root.iter(NS + "text")]
    labels = []
    for t in texts:
        box = ink_box(root, t, workdir)
        if box is None:
            fail(name, f"label {t.text!r} draws nothing")
            continue
        labels.append((t, box))
    dots = [(float(c.get("cx")), float(c.get("cy")), float(c.get("r"))) for c in root.iter(NS + "circle")]
    dot_boxes = [(cx - r, cy - r, cx + r, cy + r) for cx, cy, r in dots]
    rects = [r for r in root.iter(NS + "rect") if r.get("height") == "20"]
    rect_boxes = [(float(r.get("x")), float(r.get("y")), float(r.get("x")) + float(r.get("width")),
                   float(r.get("y")) + 20) for r in rects]

    # Fit: inside the picture, clear of each other and of the dots, and
    # within the box a label starts in.
    for i, (t, box) in enumerate(labels):
        if not inside(box, (0, 0, width, height)):
            fail(name, f"label {t.text!r} runs over the picture's edge (ink {box})")
        for u, other in labels[i + 1:]:
            if overlap(box, other):
                fail(name, f"labels {t.text!r} and {u.text!r} overlap")
        for dot in dot_boxes:
            if overlap(box, dot):
                fail(name, f"label {t.text!r} runs under a dot at {dot[0] + 6:.1f},{dot[1] + 6:.1f}")
        start = (box[0], box[1], box[0] + 1, box[3])
        for rect in rect_boxes:
            if overlap(start, rect) and not inside(box, rect):
                fail(name, f"label {t.text!r} starts in a box and runs out of it")

    # The panels: each has an axis of "N.0 s" labels; what lies above an
    # axis (and below the one before) is that panel's, and so are the
    # caption lines just below it.
    axis_rows = {}
    for t, box in labels:
        m = re.fullmatch(r"(\d+)\.0 s", t.text or "")
        if m:
            axis_rows.setdefault(float(t.get("y")), []).append((int(m.group(1)), (box[0] + box[2]) / 2))
    if not axis_rows:
        fail(name, "no time axis")
        return
    caption_reach = 45
    bounds = sorted(axis_rows)
    for k, axis_y in enumerate(bounds):
        low = bounds[k - 1] + caption_reach if k > 0 else -1
        ticks = sorted(axis_rows[axis_y])
        scale = (ticks[-1][1] - ticks[0][1]) / (ticks[-1][0] - ticks[0][0])
        zero_x = ticks[0][1] - ticks[0][0] * scale

        def seconds(x):
            return (x - zero_x) / scale

        def in_panel(y):
            return low < y <= axis_y + caption_reach

        panel_dots = [d for d in dots if in_panel(d[1])]
        if not panel_dots:
            fail(name, f"panel with the axis at y={axis_y} has no grant")
            continue
        last_grant = seconds(max(d[0] for d in panel_dots))
        for t, box in labels:
            y = float(t.get("y"))
            if not in_panel(y):
                continue
            m = re.match(r"sleeps (\d+\.\d+) s", t.text or "")
            if m:
                row = [r for r in rect_boxes if abs(r[1] - (y - 14)) < 0.5]
                if len(row) != 1:
                    fail(name, f"label {t.text!r} has no box in its row")
                    continue
                drawn = (row[0][2] - row[0][0]) / scale
                stated = float(m.group(1))
                if not -SECONDS_TOLERANCE <= drawn - stated <= SECONDS_TOLERANCE:
                    fail(name, f"label {t.text!r} on a box {drawn:.3f} s long")
            if y > axis_y:
                for stated in re.findall(r"(\d+\.\d+) s\b", t.text or ""):
                    if abs(float(stated) - last_grant) > SECONDS_TOLERANCE:
                        fail(name, f"caption {t.text!r} states {stated} s; the last grant is drawn "
                                   f"at {last_grant:.2f} s")


def made_up_runs(tool):
    """Runs as the tool would measure them, in seconds from a whole second,
    and the sleeps per read in microseconds: (reads, sleeps) per mode."""
    def reads(times, made):
        grants = [256, 256, 256, 232]
        return [{"start": 100 + s, "end": 100 + e, "n": n, "made": 100 + made}
                for (s, e), n in zip(times, grants)]

    early = (reads([(0.02, 0.021), (0.021, 1.0), (1.0, 1.001), (1.001, 2.0)], -0.05),
             [0, 979000, 0, 999000])
    early_stream = (reads([(0.02, 0.24), (0.24, 1.24), (1.24, 2.24), (2.24, 3.15)], -0.05),
                    [220000, 1000000, 1000000, 906000])
    # Late in a second: short boxes, and dots near the right edge.
    late = (reads([(0.93, 0.931), (0.931, 1.0), (1.0, 1.001), (1.001, 2.0)], -1.5),
            [0, 69000, 0, 999000])
    late_stream = (reads([(0.0, 0.001), (0.001, 1.0), (1.0, 2.0), (2.0, 2.906)], -1.5),
                   [0, 999000, 999000, 906000])
    near_edge_stream = (reads([(0.0, 0.05), (0.05, 1.05), (1.05, 2.05), (2.05, 2.99)], -0.8),
                        [50000, 1000000, 1000000, 940000])
    return {
        "early in a second": tool.svg(*early, early_stream),
        "late in a second": tool.svg(*late, late_stream),
        "last grant near the edge": tool.svg(*early, near_edge_stream),
    }


def check_attribution(tool):
    trace = "\n".join([
        "      >> sleeping for 5 microseconds on blocking socket...",  # before any read
        tool.MARKER + "1",
        "recv(3, 4096) = 256",
        tool.MARKER + "2",
        "      >> sleeping for 980000 microseconds on blocking socket...",
        "recv(3, 4096) = 256",
        tool.MARKER + "3",
        "      >> pacing: sleeping for 700 microseconds for 256 bytes...",
        "      >> pacing: sleeping for 300 microseconds for 256 bytes...",
        tool.MARKER + "4",
    ])
    got = tool.sleeps_per_read(trace, 4)
    if got != [0, 980000, 1000, 0]:
        fail("sleeps_per_read", f"gave {got} for sleeps in reads 2 and 3 (two)")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    if shutil.which("rsvg-convert") is None:
        print("rsvg-convert is not installed (librsvg2-bin): skipped")
        sys.exit(77)
    source = sys.argv[1]
    module = importlib.util.spec_from_file_location("timeline", os.path.join(source, "ratewall/tools/timeline.py"))
    tool = importlib.util.module_from_spec(module)
    module.loader.exec_module(tool)
    with tempfile.TemporaryDirectory() as workdir:
        with open(os.path.join(source, "docs/ratewall-timeline.svg")) as f:
            check_picture("docs/ratewall-timeline.svg", f.read(), workdir)
        try:
            check_attribution(tool)
            pictures = made_up_runs(tool)
        except (AttributeError, KeyError, TypeError, IndexError) as e:
            fail("ratewall/tools/timeline.py", f"cannot be driven as this check expects: {e!r}")
            pictures = {}
        for name, picture in pictures.items():
            check_picture(f"drawn from a made-up run, {name}", picture, workdir)
    if failures:
        print(f"{len(failures)} failures")
        sys.exit(1)
    print("timeline pictures: every label fits and matches what it labels")


if __name__ == "__main__":
    main()
