#!/usr/bin/env python3
"""Draws the timeline of one 1000-byte read at KARVEL_BPS=256 as an SVG.

Runs a small reader with libratewall preloaded: a peer on 127.0.0.1 sends
1000 bytes, the reader calls recv(4096) four times in quick succession on a
blocking socket, early in a second. The times of each call and the sleeps the
trace announced are drawn against the clock's seconds, which bound the
windows. A second panel shows the same reads with KARVEL_PACE=stream: the
socket's one budget, filling at the rate, and the sleeps until it holds a
whole grant.

    python3 ratewall/tools/timeline.py [--library dist/lib/x86_64-linux-gnu/libratewall.so]
                                        [--output docs/ratewall-timeline.svg]
"""
import argparse
import json
import os
import re
import socket
import subprocess
import sys
import time

BUDGET = 256
SENT = 1000
READS = 4


# The reader writes this line on its error stream before each read, so that
# every trace line after it, up to the next, belongs to that read.
MARKER = "timeline: read "


def reader():
    """The preloaded side: prints the reads' times as JSON on stdout."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    made = time.time()
    client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)  # tracked
    client.connect(listener.getsockname())
    peer, _ = listener.accept()  # from accept: not tracked
    peer.sendall(bytes(range(256)) * 3 + bytes(232))
    time.sleep(0.05)
    # Early in a second, so that the first window has most of it left.
    now = time.time()
    time.sleep(1 - (now - int(now)) + 0.02)
    reads = []
    for i in range(READS):
        os.write(2, f"{MARKER}{i + 1}\n".encode())
        start = time.time()
        n = len(client.recv(4096))
        reads.append({"start": start, "end": time.time(), "n": n, "made": made})
    print(json.dumps(reads))


def sleeps_per_read(trace, reads):
    """The microseconds each read slept, summed from the trace lines between
    its marker and the next."""
    slept = [0] * reads
    current = None
    for line in trace.splitlines():
        if line.startswith(MARKER):
            current = int(line[len(MARKER):]) - 1
            continue
        m = re.search(r"sleeping for (\d+) microseconds", line)
        if m and current is not None and current < reads:
            slept[current] += int(m.group(1))
    return slept


def run(library, pace="buffer"):
    env = dict(os.environ, LD_PRELOAD=os.path.abspath(library), KARVEL_BPS=str(BUDGET),
               KARVEL_PACE=pace)
    env.pop("KARVEL_LOG", None)
    done = subprocess.run([sys.executable, __file__, "--reader"], env=env, capture_output=True,
                          timeout=20, check=True)
    reads = json.loads(done.stdout.decode().strip().splitlines()[-1])
    trace = done.stderr.decode(errors="replace")  # payloads are shown as they are
    return reads, sleeps_per_read(trace, len(reads))


# Layout. Text is 12 px DejaVu Sans; TEXT_WIDTH is a width per character a
# little above that font's widest digits and capitals in the mix used here,
# so that a label measured with it fits wherever it is placed.
WIDTH, LEFT, RIGHT = 860, 70, 30
TEXT_WIDTH = 7.4
ROW = 45
PANEL_HEIGHT = 350
GREEN, ORANGE, PURPLE, GREY = "#2e7d32", "#b86b2e", "#6a4c93", "#4a5a70"


def text_width(text):
    return len(text) * TEXT_WIDTH


def escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


class Panel:
    """One panel: a time axis in seconds from origin, one row per read."""

    def __init__(self, add, top, origin, seconds):
        self.add, self.top, self.origin, self.seconds = add, top, origin, seconds
        self.scale = (WIDTH - LEFT - RIGHT) / seconds

    def x(self, t):
        return LEFT + (t - self.origin) * self.scale

    def text(self, x, y, text, anchor="start", fill=None, extra=""):
        colour = f' fill="{fill}"' if fill else ""
        self.add(f'<text x="{x:.1f}" y="{y:.1f}" text-anchor="{anchor}"{colour}{extra}>'
                 f'{escape(text)}</text>')

    def axis(self, lines):
        bottom = self.top + 270
        for s in range(self.seconds + 1):
            xs = LEFT + s * self.scale
            if lines:
                self.add(f'<line x1="{xs:.1f}" y1="{self.top + 40}" x2="{xs:.1f}" y2="{bottom}" '
                         f'stroke="#d5dbe3"/>')
            self.text(xs, bottom + 18, f"{s}.0 s", anchor="middle", fill=GREY)

    def row(self, i, read, slept_us, fill, stroke, note, after):
        """Draws read i: its call as a box when it slept, the sleep's length
        inside the box or, where it does not fit, right of the grant's dot,
        and the grant below, on whichever side of the dot it fits."""
        y = self.top + 80 + i * ROW
        x0, x1 = self.x(read["start"]), self.x(read["end"])
        self.text(8, y + 14, f"read {i + 1}")
        if slept_us:
            self.add(f'<rect x="{x0:.1f}" y="{y}" width="{max(x1 - x0, 2):.1f}" height="20" '
                     f'fill="{fill}" stroke="{stroke}"/>')
            label = f"sleeps {slept_us / 1e6:.3f} s"
            if text_width(label) + 12 <= x1 - x0 - 8:
                self.text(x0 + 6, y + 14, label)
            elif x1 + 10 + text_width(label) <= WIDTH - 4:
                self.text(x1 + 10, y + 14, label)
            else:
                self.text(x0 - 4, y + 14, label, anchor="end")
        self.add(f'<circle cx="{x1:.1f}" cy="{y + 10}" r="6" fill="{GREEN}"/>')
        grant = f"{note}grant {read['n']}{after}; {read['left']} left"
        if x1 + 10 + text_width(grant) <= WIDTH - 4:
            self.text(x1 + 10, y + 34, grant, fill=GREEN)
        else:
            self.text(x1 - 10, y + 34, grant, anchor="end", fill=GREEN)


def with_left(reads):
    """The reads with the bytes still queued after each grant."""
    queued, out = SENT, []
    for r in reads:
        queued -= r["n"]
        out.append(dict(r, left=queued))
    return out


def window_panel(add, reads, sleeps):
    """The window pace: one budget per second of the clock."""
    origin = int(reads[0]["start"])  # the second the first window opens in
    seconds = int(max(r["end"] for r in reads) - origin) + 1
    panel = Panel(add, 0, origin, seconds)
    panel.text(LEFT, 22, f"One 1000-byte read at KARVEL_BPS={BUDGET}: four recv(4096) calls on a "
               f"blocking socket", extra=' font-size="14" font-weight="bold"')
    for s in range(seconds):
        x0 = LEFT + s * panel.scale
        add(f'<rect x="{x0:.1f}" y="40" width="{panel.scale:.1f}" height="230" '
            f'fill="{"#f4f7fb" if s % 2 == 0 else "#ffffff"}" stroke="#9aa7b8"/>')
        panel.text(x0 + 4, 56, f"window of second {s}", fill=GREY)
    panel.axis(lines=False)
    for i, r in enumerate(with_left(reads)):
        note = "kernel read: 1000 bytes queued, " if i == 0 else ""
        if i > 0 and not sleeps[i] and int(r["start"]) > int(reads[i - 1]["start"]):
            note = "a new second: a fresh window, "
        after = " after the sleep, counted in no window" if sleeps[i] else ""
        panel.row(i, r, sleeps[i], "#f2c6a0", ORANGE, note, after)
    panel.text(LEFT, 312, "Each column is one window; it ends when the clock's second changes. "
               "Green: a grant returned to the caller.", fill=GREY)
    panel.text(LEFT, 328, "Orange: a read's call, sleeping to the end of the window whose "
               "budget is spent. Measured with the library preloaded.", fill=GREY)


def budget_at_start(reads):
    """The stream budget's level at the first read: it fills at the rate from
    the socket's creation, up to one budget."""
    return min(BUDGET, BUDGET * (reads[0]["start"] - reads[0]["made"]))


def stream_panel(add, reads, sleeps, top):
    """The stream pace's reads, with the budget's level drawn under them."""
    origin = reads[0]["start"]
    last = max(r["end"] for r in reads) - origin
    seconds = int(last) + 1
    panel = Panel(add, top, origin, seconds)
    panel.text(LEFT, top + 22, f"The same reads with KARVEL_PACE=stream: one budget per socket, "
               f"filling at {BUDGET} bytes a second", extra=' font-size="14" font-weight="bold"')
    add(f'<rect x="{LEFT}" y="{top + 40}" width="{WIDTH - LEFT - RIGHT}" height="230" '
        f'fill="#f7f9f4" stroke="#9aa7b8"/>')
    panel.axis(lines=True)
    # The budget's level: it fills at the rate up to one budget and each
    # grant takes its bytes. Drawn along the bottom of the panel, below the
    # rows.
    base, full = top + 268, 14
    start_level = budget_at_start(reads)
    level = start_level
    points, t, step = [], origin, 0.005
    ends = sorted((r["end"], r["n"]) for r in reads)
    while t <= origin + seconds:
        while ends and ends[0][0] <= t:
            points.append((panel.x(ends[0][0]), base - full * level / BUDGET))
            level = max(0.0, level - ends[0][1])
            points.append((panel.x(ends[0][0]), base - full * level / BUDGET))
            ends.pop(0)
        points.append((panel.x(t), base - full * level / BUDGET))
        level = min(BUDGET, level + BUDGET * step)
        t += step
    add(f'<polyline fill="none" stroke="{PURPLE}" stroke-width="1.5" points="' +
        " ".join(f"{px:.1f},{py:.1f}" for px, py in points) + '"/>')
    for i, r in enumerate(with_left(reads)):
        panel.row(i, r, sleeps[i], "#d9c8ec", PURPLE, "", "")
    panel.text(LEFT, top + 312, f"Purple: a read's call, sleeping until the budget holds its grant; "
               f"the line at the bottom is the budget's level.", fill=GREY)
    panel.text(LEFT, top + 328, f"No grant is free: the budget held {start_level:.0f} bytes at the "
               f"first read; the last grant comes at {last:.2f} s, once the other "
               f"{SENT - start_level:.0f} have filled in.", fill=GREY)


def svg(reads, sleeps, stream=None):
    """The picture: reads and their sleeps (microseconds, one entry per
    read), and optionally the same for the stream pace."""
    out = []
    add = out.append
    height = PANEL_HEIGHT + (PANEL_HEIGHT if stream else 0)
    add(f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{height}" '
        f'font-family="DejaVu Sans, sans-serif" font-size="12">')
    add(f'<rect width="{WIDTH}" height="{height}" fill="white"/>')
    window_panel(add, reads, sleeps)
    if stream:
        stream_panel(add, stream[0], stream[1], PANEL_HEIGHT)
    add('</svg>')
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reader", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--library", default="dist/lib/x86_64-linux-gnu/libratewall.so")
    parser.add_argument("--output", default="docs/ratewall-timeline.svg")
    args = parser.parse_args()
    if args.reader:
        reader()
        return
    reads, sleeps = run(args.library)
    stream = run(args.library, "stream")
    with open(args.output, "w") as f:
        f.write(svg(reads, sleeps, stream))
    print(f"{args.output}: grants {[r['n'] for r in reads]}, sleeps {sleeps} microseconds; "
          f"stream pace: grants {[r['n'] for r in stream[0]]}, sleeps {stream[1]} microseconds")


if __name__ == "__main__":
    main()
