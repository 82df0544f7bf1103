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
    for _ in range(READS):
        start = time.time()
        n = len(client.recv(4096))
        reads.append({"start": start, "end": time.time(), "n": n, "made": made})
    print(json.dumps(reads))


def run(library, pace="buffer"):
    env = dict(os.environ, LD_PRELOAD=os.path.abspath(library), KARVEL_BPS=str(BUDGET),
               KARVEL_PACE=pace)
    env.pop("KARVEL_LOG", None)
    done = subprocess.run([sys.executable, __file__, "--reader"], env=env, capture_output=True,
                          timeout=20, check=True)
    reads = json.loads(done.stdout.decode().strip().splitlines()[-1])
    trace = done.stderr.decode(errors="replace")  # payloads are shown as they are
    sleeps = [int(m) for m in re.findall(r"sleeping for (\d+) microseconds", trace)]
    return reads, sleeps


STREAM_HEIGHT = 330


def stream_panel(add, reads, sleeps, width, top):
    """The stream pace's reads, with the budget's level drawn over them."""
    origin = reads[0]["start"]
    seconds = int(max(r["end"] for r in reads) - origin) + 1
    left, right = 70, 30
    scale = (width - left - right) / seconds

    def x(t):
        return left + (t - origin) * scale

    add(f'<text x="{left}" y="{top + 22}" font-size="14" font-weight="bold">The same reads '
        f'with KARVEL_PACE=stream: one budget per socket, filling at {BUDGET} bytes a '
        f'second</text>')
    add(f'<rect x="{left}" y="{top + 40}" width="{width - left - right}" height="230" '
        f'fill="#f7f9f4" stroke="#9aa7b8"/>')
    for s in range(seconds + 1):
        add(f'<line x1="{left + s * scale:.1f}" y1="{top + 40}" x2="{left + s * scale:.1f}" '
            f'y2="{top + 270}" stroke="#d5dbe3"/>')
        add(f'<text x="{left + s * scale - 8:.1f}" y="{top + 288}" fill="#4a5a70">{s}.0 s</text>')
    # The budget's level: it fills at the rate up to one budget and each
    # grant takes its bytes. Drawn at the bottom of the panel.
    base, full = top + 262, 50
    level = min(BUDGET, BUDGET * (origin - reads[0]["made"]))
    points, t, step = [], origin, 0.005
    ends = sorted((r["end"], r["n"]) for r in reads)
    while t <= origin + seconds:
        while ends and ends[0][0] <= t:
            points.append((x(ends[0][0]), base - full * level / BUDGET))
            level = max(0.0, level - ends[0][1])
            points.append((x(ends[0][0]), base - full * level / BUDGET))
            ends.pop(0)
        points.append((x(t), base - full * level / BUDGET))
        level = min(BUDGET, level + BUDGET * step)
        t += step
    add('<polyline fill="none" stroke="#6a4c93" stroke-width="1.5" points="' +
        " ".join(f"{px:.1f},{py:.1f}" for px, py in points) + '"/>')
    add(f'<text x="{left + 4}" y="{base - full - 4}" fill="#6a4c93">budget: {BUDGET} bytes '
        f'when full</text>')
    queued, sleep_at = SENT, 0
    for i, r in enumerate(reads):
        y = top + 80 + i * 40
        x0, x1 = x(r["start"]), x(r["end"])
        add(f'<text x="8" y="{y + 14}">read {i + 1}</text>')
        if r["end"] - r["start"] > 0.1 and sleep_at < len(sleeps):
            add(f'<rect x="{x0:.1f}" y="{y}" width="{max(x1 - x0, 2):.1f}" height="20" '
                f'fill="#d9c8ec" stroke="#6a4c93"/>')
            add(f'<text x="{x0 + 6:.1f}" y="{y + 14}">sleeps {sleeps[sleep_at] / 1e6:.3f} s: '
                f'until the budget holds the grant</text>')
            sleep_at += 1
        queued -= r["n"]
        add(f'<circle cx="{x1:.1f}" cy="{y + 10}" r="6" fill="#2e7d32"/>')
        anchor = "end" if x1 > width - 260 else "start"
        tx = x1 - 10 if anchor == "end" else x1 + 10
        add(f'<text x="{tx:.1f}" y="{y + 32}" text-anchor="{anchor}" fill="#2e7d32">'
            f'grant {r["n"]}; {queued} left</text>')
    add(f'<text x="{left}" y="{top + 312}" fill="#4a5a70">Purple line: the budget\'s level. '
        f'No grant is free: the 1000 bytes take about {SENT / BUDGET:.1f} s of budget.</text>')


def svg(reads, sleeps, stream=None):
    origin = int(reads[0]["start"])  # the second the first window opens in
    end = max(r["end"] for r in reads) - origin
    seconds = int(end) + 1
    width, left, right = 860, 70, 30
    scale = (width - left - right) / seconds

    def x(t):
        return left + (t - origin) * scale

    out = []
    add = out.append
    height = 330 + (STREAM_HEIGHT if stream else 0)
    add(f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
        f'font-family="sans-serif" font-size="12">')
    add(f'<rect width="{width}" height="{height}" fill="white"/>')
    add(f'<text x="{left}" y="22" font-size="14" font-weight="bold">One 1000-byte read at '
        f'KARVEL_BPS={BUDGET}: four recv(4096) calls on a blocking socket</text>')
    # Windows: one per second of the clock.
    for s in range(seconds):
        x0 = left + s * scale
        add(f'<rect x="{x0:.1f}" y="40" width="{scale:.1f}" height="230" '
            f'fill="{"#f4f7fb" if s % 2 == 0 else "#ffffff"}" stroke="#9aa7b8"/>')
        add(f'<text x="{x0 + 4:.1f}" y="56" fill="#4a5a70">second {s} '
            f'(a window ends at the next change of second)</text>')
    for s in range(seconds + 1):
        add(f'<text x="{left + s * scale - 8:.1f}" y="288" fill="#4a5a70">{s}.0 s</text>')
    # One row per read: the call's duration, its sleep and its grant.
    queued = SENT
    sleep_at = 0
    for i, r in enumerate(reads):
        y = 80 + i * 45
        x0, x1 = x(r["start"]), x(r["end"])
        slept = r["end"] - r["start"] > 0.1 and sleep_at < len(sleeps)
        label = f"read {i + 1}"
        add(f'<text x="8" y="{y + 14}">{label}</text>')
        if slept:
            add(f'<rect x="{x0:.1f}" y="{y}" width="{max(x1 - x0, 2):.1f}" height="20" '
                f'fill="#f2c6a0" stroke="#b86b2e"/>')
            add(f'<text x="{x0 + 6:.1f}" y="{y + 14}">sleeps {sleeps[sleep_at] / 1e6:.3f} s: '
                f'the window\'s budget is spent</text>')
            sleep_at += 1
        queued -= r["n"]
        note = "kernel read: 1000 bytes queued, " if i == 0 else ""
        if i > 0 and not slept and int(r["start"]) > int(reads[i - 1]["start"]):
            note = "a new second: a fresh window, "
        after = " (after the sleep: counted in no window)" if slept else ""
        add(f'<circle cx="{x1:.1f}" cy="{y + 10}" r="6" fill="#2e7d32"/>')
        anchor = "end" if x1 > width - 260 else "start"
        tx = x1 - 10 if anchor == "end" else x1 + 10
        add(f'<text x="{tx:.1f}" y="{y + 32}" text-anchor="{anchor}" fill="#2e7d32">'
            f'{note}grant {r["n"]}{after}; {queued} left</text>')
    add(f'<text x="{left}" y="312" fill="#4a5a70">Green: a grant returned to the caller. '
        f'Orange: the blocking sleep to the end of the window. Measured with the library '
        f'preloaded.</text>')
    if stream:
        stream_panel(add, stream[0], stream[1], width, 330)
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
