#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the fuzz targets into corpus/<target>/.

Each seed is a small scenario in the input language of its target (see the
comment at the top of each target's source), chosen to reach the paths that
random bytes find late: handler sequences, removal during a walk, failed
allocations, collisions, NaN and infinite coordinates, spent budgets. The
files are named after the scenario; run again after changing a scenario.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data, folder="corpus"):
    folder = os.path.join(HERE, folder, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(bytes(data))


def text(t):
    b = t.encode("latin-1") if isinstance(t, str) else bytes(t)
    return [len(b)] + list(b)


# --- dictionary_keys: hash choice, capacity byte, then keys -----------------

def keys_seed(choice, capacity, keys):
    data = [choice, capacity]
    for k in keys:
        data += text(k)
    return data


def dictionary_keys():
    t = "dictionary_keys"
    write(t, "trimming", keys_seed(0, 7, ["name", "  name", "\bname", "name  ", "\t name",
                                          " " * 32 + "x", " " * 33 + "x", "   ", "", "\b \b"]))
    write(t, "long-keys", keys_seed(3, 7, ["k" * 200, "k" * 129, "k" * 128, "k" * 40 + "z",
                                           "k" * 32, "j" * 31 + " " * 90 + "q"]))
    write(t, "high-bytes", keys_seed(5, 11, [b"\xff", b"\xe9abc", b"\x80\x81\x82\x83\x84",
                                             b"ABC\xc0", b"abc\xc0", b"a\x00hidden"]))
    write(t, "long-chains", keys_seed(12, 227, ["c%d" % i for i in range(60)]))
    for choice in range(13):
        write(t, "hash-%02d" % choice,
              keys_seed(choice, 3, ["abc", "ABC", "abcde", "abcdef", "abcdefg", "x" * 32,
                                    "Hello World", "hello world", b"\xe9\xe9\xe9\xe9"]))


# --- dictionary_ops: key pool, capacity, then operations --------------------

ADD, LOOKUP, COUNT, RELEASE, REMOVE, KEYHASH = 0, 2, 3, 4, 5, 6
ENUM_NEW, ENUM_STEP, ENUM_RESET, ENUM_DISPOSE = 7, 8, 10, 11
SET_HASH, SET_COPY, SET_HANDLER, SIZES, NULLS, FAIL, RECREATE, STATE = 12, 13, 14, 15, 16, 17, 18, 19
ACTION = 20
ACT_REMOVE, ACT_ADD, ACT_LOOKUP, ACT_COUNT, ACT_WALK, ACT_KEYHASH = 1, 2, 3, 4, 5, 6


def action(event, kind, key, obj=1, reverse=False):
    """From now on the handler of event also runs one operation on key."""
    return [ACTION, event + 4 * kind + (0x80 if reverse else 0), key, obj]


def ops_seed(pool, capacity, ops):
    data = [len(pool)]
    for k in pool:
        data += text(k)
    data += capacity if isinstance(capacity, list) else [capacity]
    for op in ops:
        data += op
    return data


def add(key, *operands):
    """An add: the key operand (with its blank count, if any), then the object."""
    return [ADD, key] + list(operands)


def handlers():
    return [[SET_HANDLER, e] for e in range(6)]


def dictionary_ops():
    t = "dictionary_ops"
    pool = ["a", "b", "c", "d"]
    # Three entries in 7 buckets, walked both ways while entries go.
    write(t, "walk-with-removal", ops_seed(pool, 7, handlers() + [
        add(0, 1), add(1, 2), add(2, 3), [STATE],
        [ENUM_NEW, 0], [REMOVE, 0], [ENUM_STEP, 0], [STATE], [ENUM_STEP, 0x10], [REMOVE, 1],
        [ENUM_STEP, 0], [ENUM_STEP, 0], [ENUM_RESET, 0], [ENUM_STEP, 0], [RELEASE, 1],
        [ENUM_NEW, 0x11], [ENUM_STEP, 1], [add(3, 4)][0], [ENUM_STEP, 1], [ENUM_STEP, 1],
        [ENUM_DISPOSE, 1], [ENUM_DISPOSE, 0], [STATE], [SIZES]]))
    # Retains, releases and a removal that waits for the last release.
    write(t, "retain-release", ops_seed(pool, 0, handlers() + [
        add(0, 9), [LOOKUP, 0, 1], [LOOKUP, 0, 1], [COUNT, 0], [REMOVE, 0], [STATE],
        [RELEASE, 0], [RELEASE, 0], [COUNT, 0], [RELEASE, 0], [REMOVE, 0],
        [KEYHASH, 0x81], [KEYHASH, 0x01], [RELEASE, 1], [SIZES]]))
    # Copy function, the setters refused and accepted again, failed allocations.
    write(t, "setters-copy-failure", ops_seed(pool, 3, [[SET_COPY, 0]] + handlers() + [
        [SET_HASH, 4], add(0, 1), add(0, 2), [SET_HASH, 5], [SET_HANDLER, 6], [SET_COPY, 0xFF],
        [FAIL, 0, 1, 7], [FAIL, 1], [REMOVE, 0], [SET_HASH, 12], [SET_HASH, 10],
        [SET_HANDLER, 0x86], [SET_HANDLER, 7], [NULLS], [RECREATE, 1, 200, 0x3f, 0x00]]))
    # Blanks around keys, a null key, a coarse hash that merges keys.
    write(t, "blanks-and-collisions", ops_seed(["key", "other", "x" * 140], 5, handlers() + [
        [SET_HASH, 11], add(0, 1), add(1, 2), add(2, 3), add(0 | 8, 7, 4),
        add(0 | 16, 2, 5), add(0 | 24, 6), [LOOKUP, 0 | 8, 40, 0], [COUNT, 2],
        [ENUM_NEW, 0x10], [ENUM_STEP, 0], [ENUM_STEP, 0], [ENUM_STEP, 0], [STATE],
        [RECREATE, 0, 0x81, 0x00, 0x30]]))
    # Long chains in the largest table: a caller's hash that puts its keys
    # into one bucket of 32771, in tables sized for 82,000 and for a million
    # keys (8 and 48 hashes of each chain kept beside the bucket).
    many = ["k%d" % i for i in range(8)]
    crowd = [[SET_HASH, 12]] + handlers()
    for i in range(8):
        crowd += [add(i, i + 1)]
    for i in range(90):
        crowd += [add(0xE0, 3, ord("a") + i % 26, ord("a") + i // 26, ord("z"), 20 + i)]
    crowd += [[STATE], [ENUM_NEW, 0], [REMOVE, 3], [ENUM_STEP, 0], [ENUM_STEP, 0], [REMOVE, 0],
              [LOOKUP, 5, 1], [REMOVE, 5], [STATE], [ENUM_STEP, 0x10], [RELEASE, 5], [ENUM_RESET, 0],
              [ENUM_STEP, 0], [STATE], [SIZES]]
    for i in range(0, 90, 3):
        crowd += [[REMOVE, 0xE0, 3, ord("a") + i % 26, ord("a") + i // 26, ord("z")]]
    crowd += [[STATE], [SIZES]]
    write(t, "long-chains", ops_seed(many, [0xE0] + u16(0), crowd))
    write(t, "longer-chains", ops_seed(many, [0xE0] + u16(57000), crowd))
    # Handlers that re-enter their dictionary: a before-remove handler that
    # removes a neighbour in the same bucket (eight keys in seven buckets),
    # a before-add handler that adds the key being added, an after-add
    # handler that removes it again, walks started inside handlers.
    eight = ["a", "b", "c", "d", "e", "f", "g", "h"]
    reenter = handlers() + [add(i, i + 1) for i in range(8)]
    reenter += [action(2, ACT_REMOVE, 0)] + [[REMOVE, i] for i in (7, 6, 1)] + [[STATE]]
    reenter += [action(2, ACT_WALK, 2), [REMOVE, 3], [ENUM_NEW, 0], [REMOVE, 4], [ENUM_STEP, 0],
                action(2, ACT_WALK, 2, 1, True), [REMOVE, 5], [ENUM_STEP, 0], [STATE]]
    reenter += [action(0, ACT_ADD, 6, 60), add(6, 61), action(1, ACT_REMOVE, 7), add(7, 70), [STATE],
                action(3, ACT_LOOKUP, 2), action(2, ACT_COUNT, 2), [REMOVE, 2], action(0, ACT_KEYHASH, 6),
                add(1, 11), [ENUM_DISPOSE, 0], [STATE], [SIZES]]
    write(t, "handlers-reenter", ops_seed(eight, 1, reenter))
    write(t, "handlers-reenter-copy", ops_seed(eight, 1, [[SET_COPY, 0]] + reenter))
    # Every hash function on a fresh dictionary (13 is null: refused).
    for f in range(14):
        write(t, "hash-%02d" % f, ops_seed(pool, 17, [[SET_HASH, f]] + handlers() + [
            add(0, 1), add(1, 2), add(2, 3), add(3, 4), [ENUM_NEW, 0x10], [ENUM_STEP, 0],
            [REMOVE, 2], [ENUM_STEP, 0], [ENUM_STEP, 0], [ENUM_STEP, 0], [STATE], [SIZES]]))


# --- pathgraph: operations on one handle ------------------------------------

def f32(x):
    return list(struct.pack("<f", x))


def u16(x):
    return list(struct.pack("<H", x & 0xFFFF))


PG_VERTEX, PG_EDGE, PG_BUILD, PG_ROUTE, PG_NEAREST, PG_POINT, PG_NEW = 0, 1, 2, 3, 4, 5, 6


def point(x, y, z):
    """A point given by its float bits (mode 1)."""
    return [1] + f32(x) + f32(y) + f32(z)


def vertex(x, y, z):
    return [PG_VERTEX] + point(x, y, z)


def edge(a, b):
    return [PG_EDGE] + u16(a) + u16(b)


def route(a, b):
    return [PG_ROUTE] + u16(a) + u16(b)


def nearest(x, y, z):
    return [PG_NEAREST, 0] + point(x, y, z)


def segment_query(a, b, p):
    return [PG_POINT] + point(*a) + point(*b) + point(*p)


def pathgraph():
    t = "pathgraph"
    grid = []
    for i in range(4):
        for j in range(4):
            grid += vertex(i * 10.0, j * 10.0 + (i % 2), 0.5 * i)
    for i in range(4):
        for j in range(4):
            v = i * 4 + j
            if j < 3:
                grid += edge(v, v + 1)
            if i < 3:
                grid += edge(v, v + 4)
    grid += edge(0, 15) + edge(5, 5) + edge(3, 3) + edge(20, 1) + edge(0xFFFF, 2) + edge(2, 7) + edge(7, 2)
    grid += [PG_BUILD] + route(0, 15) + route(15, 0) + route(3, 12) + route(4, 4) + route(0, 16)
    grid += nearest(15.0, 15.0, 0.0) + nearest(0.0, 0.0, 0.0) + nearest(-5.0, 40.0, 3.0)
    write(t, "grid", grid)
    # Records added after a build, then a rebuild.
    write(t, "rebuild", vertex(0, 0, 0) + vertex(1, 0, 0) + edge(0, 1) + [PG_BUILD] +
          vertex(2, 0, 0) + edge(1, 2) + route(0, 2) + nearest(2.0, 0.0, 0.0) + [PG_BUILD] +
          route(0, 2) + nearest(2.0, 0.0, 0.0) + route(2, 0) + [PG_NEW] + route(0, 0) +
          nearest(1.0, 1.0, 1.0) + [PG_BUILD] + route(0, 0))
    # Segment queries: before, beyond and beside a segment, and a point segment.
    write(t, "segments", segment_query((0, 0, 0), (10, 0, 0), (-3, 1, 0)) +
          segment_query((0, 0, 0), (10, 0, 0), (4, 2, 2)) +
          segment_query((1, 1, 1), (1, 1, 1), (5, 5, 5)) +
          segment_query((0, 0, 0), (0, 0, 8), (0, 0, 9)))
    # Queries at vertices, where several edges tie.
    write(t, "ties", vertex(0, 0, 0) + vertex(4, 0, 0) + vertex(0, 4, 0) + edge(0, 1) +
          edge(0, 2) + edge(1, 0) + [PG_BUILD] + [PG_NEAREST, 1] + [PG_NEAREST, 3] +
          [PG_NEAREST, 5] + nearest(2, 2, 0) + route(1, 2))


    # Faults the target found in the module (fixed since): a one-vertex route
    # invented through an edge without a finite length, an overflowing square
    # taken for an infinite length, NaN distances and positions winning
    # nearest-edge queries, an edge with a NaN end reported as nearest.
    nan = float("nan")
    write(t, "found-route-through-overflowing-edge",
          vertex(0, 0, 0) + vertex(2e19, 0, 0) + edge(0, 1) + [PG_BUILD] + route(0, 1))
    write(t, "found-route-through-nan-edge",
          vertex(0, 0, 0) + vertex(nan, 0, 0) + edge(0, 1) + [PG_BUILD] + route(0, 1))
    write(t, "found-nan-vertex-captures-nearest",
          vertex(nan, 0, 0) + vertex(0, 0, 0) + vertex(10, 0, 0) + vertex(20, 0, 0) +
          edge(0, 1) + edge(1, 2) + edge(2, 3) + [PG_BUILD] + nearest(15, 0, 0))
    write(t, "found-nan-query-position",
          vertex(0, 0, 0) + vertex(10, 0, 0) + edge(0, 1) + [PG_BUILD] + nearest(nan, 0, 0))
    write(t, "nan-end-never-nearest",
          vertex(-5.5e25, 0, nan) + edge(1, 0) + vertex(4, 0, 0) + [PG_BUILD] + nearest(0, 0, 0))


# --- ratewall_grants: clock start, budget, then operations -----------------

RW_PUT, RW_PUT_SMALL, RW_GRANT, RW_PEEK, RW_CLOCK, RW_MODE, RW_BACK, RW_DRAIN, RW_DATAGRAM = \
    0, 1, 2, 4, 5, 6, 7, 8, 9


def rw_seed(budget_choice, ops, clock=1000):
    data = u16(clock) + u16(0) + budget_choice
    for op in ops:
        data += op
    return data


def put(n):
    return [RW_PUT] + u16(n)


def get(n, peek=False):
    """A grant (or peek) of n bytes, 0 <= n < 4096."""
    return [RW_PEEK if peek else RW_GRANT, 0x40] + u16(n)


def ratewall_grants():
    t = "ratewall_grants"
    # 256 bytes a second, 1000 bytes queued, reads of 4096.
    write(t, "blocking-reads", rw_seed([2], [put(1000)] + [get(4095)] * 5))
    write(t, "nonblocking-reads", rw_seed([2], [[RW_MODE, 1], put(1000), get(4095), get(4095),
                                               [RW_CLOCK, 0x80], get(4095), get(4095),
                                               [RW_CLOCK, 0xC1], get(4095), get(4095)]))
    write(t, "no-budget", rw_seed([0], [put(700), get(100), get(4095), put(3), put(9), get(5),
                                       [RW_DRAIN], get(4095, True), get(4095)]))
    write(t, "peeks-and-windows", rw_seed([3, 99], [put(500), get(10, True), get(200),
                                                   get(4095, True), get(1), [RW_CLOCK, 0x10, 5],
                                                   get(4095, True), [RW_CLOCK, 0x81], get(4095, True),
                                                   get(4095), get(0), put(0), [RW_DRAIN]]))
    write(t, "drain-hands-over", rw_seed([3, 9], [put(25), put(3), put(40), [RW_DRAIN], [RW_DRAIN],
                                                 get(4095), get(4095), [RW_CLOCK, 0xC2], [RW_DRAIN],
                                                 [RW_PUT_SMALL, 5, 1], get(4095)]))
    write(t, "clock-set-back", rw_seed([2], [put(900), get(300), [RW_BACK] + u16(3000), get(300),
                                           [RW_MODE, 1], get(300), [RW_CLOCK, 0xC3], get(300)]))
    # The same reads under the stream pace (the top bit of the budget byte):
    # 128 % 6 == 2 picks 256 bytes a second, 129 % 6 == 3 one byte more than
    # the byte after it.
    write(t, "stream-blocking-reads", rw_seed([128], [put(1000)] + [get(4095)] * 6))
    write(t, "stream-nonblocking-reads", rw_seed([128], [[RW_MODE, 1], put(1000), get(4095), [RW_CLOCK, 0x10, 0],
                                                        get(4095), get(100), [RW_CLOCK, 0x80], get(4095),
                                                        get(4095), [RW_CLOCK, 0xC1], get(4095), get(4095)]))
    write(t, "stream-peeks-and-drains", rw_seed([129, 99], [put(25), put(3), put(400), get(10, True),
                                                           [RW_CLOCK, 0xC1], get(4095, True), [RW_DRAIN],
                                                           [RW_DRAIN], get(4095), [RW_CLOCK, 0x40, 9], get(7),
                                                           [RW_MODE, 1], get(4095), [RW_BACK] + u16(500),
                                                           get(4095), [RW_MODE, 0], get(4095)]))
    write(t, "datagrams", rw_seed([2], [[RW_DATAGRAM] + u16(100), [RW_DATAGRAM] + u16(150),
                                       [RW_DATAGRAM] + u16(10), [RW_DATAGRAM] + u16(500),
                                       [RW_MODE, 1], [RW_DATAGRAM] + u16(7), [RW_CLOCK, 0xC1],
                                       [RW_DATAGRAM] + u16(0), [RW_DATAGRAM] + u16(256)]))
    # Head starts and ceilings: the clock start's top byte turns head starts
    # on (bit 0) and sets one or two ceilings (bits 1 and 2), whose rates
    # follow the budget byte; op 9 of the stream pace opens more sockets or
    # draws through them. Given as the bytes after the clock start.
    scenes = {
        # sockets of 51,200 B/s and more opened in bursts: what they get
        # beyond their rate stays within the process's reserve
        "stream-head-starts-from-the-reserve": (1, "82ffc7097f0981400002050500098140000205c1097f09"
                                                   "81400002098240ff0f00b80b0240ff0f0240ff0f"),
        # the same under a ceiling, which the head starts are charged to
        "stream-head-starts-under-a-ceiling": (3, "82ffff000914098140000200a00f06010240ff0f05c109"
                                                  "814000020240ff0f"),
        # one byte a second below 51,200: no head start
        "stream-no-head-start-below-51200": (1, "82fec709040981400002005802060102400002"),
        # two ceilings, the tighter second: both are charged
        "stream-under-two-ceilings": (4, "820f27028713000050c30240ff0f0240ff0f06010240ff0f0580"
                                         "0240ff0f0240900106000240ff0f0901098140ff0f098240bc02"
                                         "05c2098140ff0f0240ff0f0240ff0f"),
        "window-pace-under-two-ceilings": (4, "040f270287130000b70b0240ff0f0240ff0f06010240ff0f"
                                              "0440ff0f05800240ff0f02402c0106000240ff0f0800d007"
                                              "05c20240ff0f06010240ff0f0240ff0f"),
    }
    for name, (flags, rest) in scenes.items():
        write(t, name, u16(1000) + u16(flags << 8) + list(bytes.fromhex(rest)))


def main():
    which = set(sys.argv[1:])
    for name, make in (("dictionary_keys", dictionary_keys), ("dictionary_ops", dictionary_ops),
                       ("pathgraph", pathgraph), ("ratewall_grants", ratewall_grants)):
        if not which or name in which:
            make()


if __name__ == "__main__":
    main()
