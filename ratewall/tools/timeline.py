#!/usr/bin/env python3
"""Draws the timeline of one 1000-byte read at KARVEL_BPS=256 as an SVG.

Runs a small reader with libratewall preloaded: a peer on 127.0.0.1 sends
1000 bytes, the reader calls recv(4096) four times in quick succession on a
blocking socket, early in a second. The times of each call and the sleeps the
trace announced are drawn against the clock's seconds, which bound the
windows.

    python3 ratewall/tools/timeline.py [--library dist/lib/libratewall.so]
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
        reads.append({"start": start, "end": time.time(), "n": n})
    print(json.dumps(reads))


def run(library):
    env = dict(os.environ, LD_PRELOAD=os.path.abspath(library), KARVEL_BPS=str(BUDGET))
    done = subprocess.run([sys.executable, __file__, "--reader"], env=env, capture_output=True,
                          timeout=20, check=True)
    reads = json.loads(done.stdout.decode().strip().splitlines()[-1])
    trace = done.stderr.decode(errors="replace")  # payloads are shown as they are
    sleeps = [int(m) for m in re.findall(r"sleeping for (\d+) microseconds", trace)]
    return reads, sleeps


def svg(reads, sleeps):
    origin = int(reads[0]["start"])  # the second the first window opens in
    end = max(r["end"] for r in reads) - origin
    seconds = int(end) + 1
    width, left, right = 860, 70, 30
    scale = (width - left - right) / seconds

    def x(t):
        return left + (t - origin) * scale

    out = []
    add = out.append
    height = 330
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
    add('</svg>')
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reader", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--library", default="dist/lib/libratewall.so")
    parser.add_argument("--output", default="docs/ratewall-timeline.svg")
    args = parser.parse_args()
    if args.reader:
        reader()
        return
    reads, sleeps = run(args.library)
    with open(args.output, "w") as f:
        f.write(svg(reads, sleeps))
    print(f"{args.output}: grants {[r['n'] for r in reads]}, sleeps {sleeps} microseconds")


if __name__ == "__main__":
    main()
