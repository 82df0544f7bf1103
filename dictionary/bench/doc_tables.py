#!/usr/bin/env python3
"""Prints the speed and memory tables of docs/dictionary.md from the JSON
output of dd_bench, as Markdown.

Usage: doc_tables.py BENCH_JSON

Every figure is the median of the runs of one benchmark, followed by the
lowest and highest run; a ratio is dictionary / GHashTable of the medians,
followed by the lowest and highest ratio of the runs paired by round (the
n-th run of the one with the n-th run of the other). Standard library only.
"""
import json
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
LOOKUP_COUNTS = (1000, 10000, 100000, 1000000)
ADD_COUNTS = (10000, 100000, 1000000)
DEFAULT_COUNTS = (100000, 1000000)
PROBES = (("hit-added", "present, in the order added"), ("hit-shuffled", "present, shuffled"),
          ("miss", "absent, shuffled"))
THREADS = (1, 2, 4, 8)
THREAD_KEYS = 100000


def load(path):
    """name -> list of runs (dicts), in the order they ran."""
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    runs = {}
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        parts = [p for p in b["run_name"].split("/")
                 if p not in ("real_time", "manual_time") and not p.startswith(("min_time:", "iterations:"))]
        runs.setdefault("/".join(parts), []).append(b)
    return runs, data.get("context", {})


def median(v):
    v = sorted(v)
    m = len(v) // 2
    return v[m] if len(v) % 2 else (v[m - 1] + v[m]) / 2


def values(runs, name):
    """Per-run figures: ns per lookup or per key added, lookups per second."""
    out = []
    for b in runs.get(name, []):
        scale = UNIT_NS[b.get("time_unit", "ns")]
        if name.startswith("add/"):
            out.append(b["real_time"] * scale / b["keys"])  # manual time: thread CPU of the adds
        elif name.startswith("threads/"):
            out.append(b["items_per_second"] / 1e6)
        else:
            out.append(b["cpu_time"] * scale)
    return out


def cell(v, digits=1):
    if not v:
        return "–"
    if v and median(v) >= 1000:
        digits = 0
    f = "%%.%df" % digits
    return (f + " (" + f + "–" + f + ")") % (median(v), min(v), max(v))


def ratio(a, b):
    if not a or not b:
        return "–"
    pairs = [x / y for x, y in zip(a, b)]
    return "%.2f (%.2f–%.2f)" % (median(a) / median(b), min(pairs), max(pairs))


def bound_note(runs, name, count):
    keys = [b.get("keys", count) for b in runs.get(name, [])]
    if keys and min(keys) < count:
        return " ‡"
    return ""


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    runs, context = load(sys.argv[1])

    print("Lookups of random keys, ns per lookup (no retain); the goal is for present keys,"
          " absent keys are shown without one:\n")
    print("| keys | lookup | libhalvinedd | GHashTable | ratio (goal ≤ 1.0, present keys) |")
    print("|---:|---|---:|---:|---:|")
    for probe, title in PROBES:
        for n in LOOKUP_COUNTS:
            dd, g = values(runs, "%s/random/dd/%d" % (probe, n)), values(runs, "%s/random/glib/%d" % (probe, n))
            print("| %s | %s | %s | %s | %s |" % (format(n, ","), title, cell(dd), cell(g), ratio(dd, g)))

    print("\nAdds of random keys, ns per key, from creation to the last add (each container copies its keys);"
          " disposal afterwards, ns per key:\n")
    print("| keys | libhalvinedd | GHashTable | ratio (goal ≤ 1.0) | disposal: libhalvinedd / GHashTable |")
    print("|---:|---:|---:|---:|---:|")
    for n in ADD_COUNTS:
        dn, gn = "add/random/dd/%d" % n, "add/random/glib/%d" % n
        dd, g = values(runs, dn), values(runs, gn)
        disp = "–"
        if runs.get(dn) and runs.get(gn):
            disp = "%.1f / %.1f" % (median([b["dispose_ns"] for b in runs[dn]]),
                                    median([b["dispose_ns"] for b in runs[gn]]))
        print("| %s | %s | %s | %s | %s |" % (format(n, ","), cell(dd), cell(g), ratio(dd, g), disp))

    print("\n`dd_new_dictionary()` (257 buckets) given random keys, against GHashTable on the same keys"
          " (‡: the fill stopped at the bench's time limit, so the figure is on fewer keys and is a lower bound):\n")
    print("| keys | operation | dd_new_dictionary | GHashTable | ratio (goal ≤ 1.5) |")
    print("|---:|---|---:|---:|---:|")
    for n in DEFAULT_COUNTS:
        rows = [("add", "adds, ns per key")] + [(p, "lookups, " + t) for p, t in PROBES]
        for op, title in rows:
            name = "%s/random/dd257/%d" % (op, n)
            dd, g = values(runs, name), values(runs, "%s/random/glib/%d" % (op, n))
            print("| %s | %s | %s%s | %s | %s |" % (format(n, ","), title, cell(dd), bound_note(runs, name, n),
                                                    cell(g), ratio(dd, g)))

    print("\nNumbered keys (`key-0000000` upwards), the friendly input, ratio libhalvinedd / GHashTable"
          " (no goal is judged on them):\n")
    print("| keys | lookups in the order added | lookups shuffled | absent | adds |")
    print("|---:|---:|---:|---:|---:|")
    for n in LOOKUP_COUNTS:
        cells = [ratio(values(runs, "%s/numbered/dd/%d" % (p, n)), values(runs, "%s/numbered/glib/%d" % (p, n)))
                 for p, _ in PROBES]
        cells.append(ratio(values(runs, "add/numbered/dd/%d" % n), values(runs, "add/numbered/glib/%d" % n))
                     if n in ADD_COUNTS else "–")
        print("| %s | %s |" % (format(n, ","), " | ".join(cells)))

    print("\nHeap bytes per entry (every allocation, malloc's headers and rounding included):\n")
    print("| keys | input | libhalvinedd | dd_new_dictionary | GHashTable with copies | ratio | ratio, 257 buckets |")
    print("|---:|---|---:|---:|---:|---:|---:|")
    for keys in ("random", "numbered"):
        for n in LOOKUP_COUNTS:
            def bpe(table):
                r = runs.get("memory/%s/%s/%d" % (keys, table, n))
                return (r[-1]["bytes_per_entry"], r[-1]["keys"] < n) if r else (None, False)
            dd, _ = bpe("dd")
            d257, partial = bpe("dd257")
            g, _ = bpe("glib")
            if dd is None or g is None:
                continue
            mark = " ‡" if partial else ""
            print("| %s | %s | %.1f | %s | %.1f | %.2f | %s |" % (
                format(n, ","), keys, dd, "–" if d257 is None else "%.1f%s" % (d257, mark), g, dd / g,
                "–" if d257 is None else "%.2f%s" % (d257 / g, mark)))

    print("\nLookups from several threads at once in one container of %s random keys (shuffled, no retain),"
          " million lookups per second in all (wall clock):\n" % format(THREAD_KEYS, ","))
    print("| threads | libhalvinedd | GHashTable | ratio (goal at 8: ≥ 1.2) |")
    print("|---:|---:|---:|---:|")
    for t in THREADS:
        dd = values(runs, "threads/random/dd/%d/threads:%d" % (THREAD_KEYS, t))
        g = values(runs, "threads/random/glib/%d/threads:%d" % (THREAD_KEYS, t))
        print("| %d | %s | %s | %s |" % (t, cell(dd), cell(g), ratio(dd, g)))
    dd1 = values(runs, "threads/random/dd/%d/threads:1" % THREAD_KEYS)
    dd8 = values(runs, "threads/random/dd/%d/threads:8" % THREAD_KEYS)
    free = [b["free_cpus"] for b in runs.get("cores/free", [])]
    if dd1 and dd8:
        print("\n8 threads / 1 thread, libhalvinedd: %s (goal ≥ 5 where 8 CPUs are free); CPUs free: %s"
              % (ratio(dd8, dd1), cell(free, 0) if free else "not sampled"))
    if context:
        print("\nRun: %s, %s CPUs, %s" % (context.get("host_name", "?"), context.get("num_cpus", "?"),
                                          context.get("date", "?")))


if __name__ == "__main__":
    main()
