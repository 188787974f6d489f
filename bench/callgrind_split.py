#!/usr/bin/env python3
"""Splits the cost of a callgrind profile between the library and what it
calls.

    callgrind_split.py CALLGRIND_OUT [OBJECTS]

A function belongs to the library when callgrind places it in a source file
under src/entry, src/rules or src/walk; code inlined into it from headers
counts as its own. Every call from a library function to any other function
(the emulated platform, its heap, the C library) is charged, with all it
costs, to that callee. Run the profile with --toggle-collect=setPermissions
so that only the call is counted. With OBJECTS, figures per object follow.

The cost is the instruction count (Ir). A profile made with --cache-sim=yes
also gets a column of last-level cache misses (ILmr + DLmr + DLmw), which is
where a large in-memory volume spends its time.
"""

import collections
import re
import sys

LIBRARY_DIRS = ("/src/entry/", "/src/rules/", "/src/walk/")
MISS_EVENTS = ("ILmr", "DLmr", "DLmw")


def parse(path):
    names = {"fl": {}, "fn": {}}
    events = ["Ir"]
    self_cost = collections.defaultdict(lambda: [0, 0])
    calls = collections.defaultdict(lambda: [0, 0])  # (caller, callee)
    call_counts = collections.Counter()
    file_of = {}
    current_file = current_fn = callee = None
    pending_call = None

    def name(kind, text):
        # "(id) name" defines an id, "(id)" refers to one.
        match = re.match(r"\((\d+)\)\s*(.*)", text)
        if not match:
            return text
        key, rest = match.groups()
        if rest:
            names[kind][key] = rest
        return names[kind].get(key, text)

    def costs(fields):
        # Instructions, and the sum of the last-level misses when present.
        values = [int(value) for value in fields[1:]]
        values += [0] * (len(events) - len(values))
        by_event = dict(zip(events, values))
        misses = sum(by_event.get(event, 0) for event in MISS_EVENTS)
        return by_event.get("Ir", 0), misses

    with open(path) as profile:
        for line in profile:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            if line.startswith("events:"):
                events = line.split()[1:]
                continue
            head, _, rest = line.partition("=")
            if head in ("fl", "fi", "fe"):
                text = name("fl", rest)
                if head == "fl":
                    current_file = text
            elif head == "fn":
                current_fn = name("fn", rest)
                file_of.setdefault(current_fn, current_file)
            elif head in ("cfl", "cfi"):
                name("fl", rest)
            elif head == "cfn":
                callee = name("fn", rest)
            elif head == "calls":
                pending_call = int(rest.split()[0])
            elif line[0] in "0123456789+-*":
                instructions, misses = costs(line.split())
                if pending_call is not None:
                    edge = calls[(current_fn, callee)]
                    call_counts[(current_fn, callee)] += pending_call
                    pending_call = None
                else:
                    edge = self_cost[current_fn]
                edge[0] += instructions
                edge[1] += misses
    cache = any(event in events for event in MISS_EVENTS)
    return self_cost, calls, call_counts, file_of, cache


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    objects = int(sys.argv[2]) if len(sys.argv) == 3 else 0
    self_cost, calls, call_counts, file_of, cache = parse(sys.argv[1])

    def in_library(fn):
        path = file_of.get(fn) or ""
        return any(part in path for part in LIBRARY_DIRS)

    library = [0, 0]
    for fn, cost in self_cost.items():
        if in_library(fn):
            library[0] += cost[0]
            library[1] += cost[1]
    outside = collections.defaultdict(lambda: [0, 0])
    outside_calls = collections.Counter()
    for (caller, callee), cost in calls.items():
        if in_library(caller) and not in_library(callee):
            outside[callee][0] += cost[0]
            outside[callee][1] += cost[1]
            outside_calls[callee] += call_counts[(caller, callee)]
    called = [sum(cost[0] for cost in outside.values()),
              sum(cost[1] for cost in outside.values())]
    total = [library[0] + called[0], library[1] + called[1]]

    def row(label, cost, calls_made=None):
        text = "%-44s %14d %6.1f%%" % (label, cost[0],
                                       100.0 * cost[0] / max(total[0], 1))
        if objects:
            text += " %10.0f" % (cost[0] / objects)
        if cache:
            text += " %10.2f" % (cost[1] / objects if objects else cost[1])
        if calls_made is not None:
            text += " %10d" % calls_made
        return text

    header = "%-44s %14s %7s" % ("", "instructions", "share")
    if objects:
        header += " %10s" % "per object"
    if cache:
        header += " %10s" % ("LL miss/obj" if objects else "LL misses")
    header += " %10s" % "calls"
    print(header)
    print(row("library's own code", library))
    for callee, cost in sorted(outside.items(), key=lambda item: -item[1][0]):
        label = re.sub(r"\(.*", "", callee)
        if len(label) > 42:
            label = label[:39] + "..."
        print(row("  " + label, cost, outside_calls[callee]))
    print(row("called from the library", called))
    print(row("total", total))


if __name__ == "__main__":
    try:
        main()
    except BrokenPipeError:
        pass
