#!/usr/bin/env python3
"""Times setperm.exe's lockdown with and without a saved record, the
restore and the dry run under Wine, on trees of 10^4 and 10^5 files.

    record_bench.py --exe SETPERM_EXE --prefix PREFIX [--rounds-small N]
                    [--rounds-large N] [--cpu CPU]

Each round runs, in an order that turns from round to round, the plain
lockdown, the lockdown with a record (a new record each time, in a folder
only the program's user may write), the restore from that record and the
dry run, its output once to /dev/null and once to a file (as a user keeps
it), on the same tree (tools/make_tree.py's
benchmark trees in the prefix's drive_c, made once). Every time is a whole
process run, less the median time of `setperm.exe --help` (Wine's start-up
and exit), measured in the same rounds. The program and the prefix's
wineserver share one CPU (--cpu, default the last this process may use).
Prints each time and the medians with their ratios: record / plain (target
at most 1.10), restore / plain (at most 1.2) and dry run / plain (at most
1.0, for both dry runs). A benchmark: it never fails on a figure.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WINE = "/usr/lib/wine/wine64"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--exe", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--wine", default=WINE)
    parser.add_argument("--rounds-small", type=int, default=5)
    parser.add_argument("--rounds-large", type=int, default=3)
    parser.add_argument("--cpu", type=int, default=max(os.sched_getaffinity(0)))
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(SOURCE, "tools"))
    import make_tree

    env = dict(os.environ, WINEPREFIX=args.prefix, WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=")
    helper = os.path.join(SOURCE, "cmake", "wine-prefix.sh")
    # The wineserver inherits the CPU of whoever starts it: one that an
    # earlier run (a test, say) left serving the prefix is stopped, and the
    # prefix's server is started again from this pinned process. Left on
    # other CPUs, every request crosses CPUs, and on this machine's virtual
    # CPUs that made each run of 10^4 files up to ten times slower.
    subprocess.run([helper, "stop", args.prefix], env=env, stdout=subprocess.DEVNULL)
    os.sched_setaffinity(0, {args.cpu})
    subprocess.run([helper, "ensure", args.prefix, args.wine], env=env, check=True,
                   stdout=subprocess.DEVNULL)
    bench = os.path.join(args.prefix, "drive_c", "setperm-record-bench")
    make_tree.bench(bench, "t1e4", 10000)
    make_tree.bench(bench, "t1e5", 100000)
    records = os.path.join(bench, "records")

    listing = os.path.join(bench, "what-if.txt")

    def run(argv, to_file):
        out = open(listing, "wb") if to_file else subprocess.DEVNULL
        started = time.monotonic()
        result = subprocess.run([args.wine, args.exe] + argv, env=env,
                                stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.DEVNULL)
        seconds = time.monotonic() - started
        if to_file:
            out.close()
        return seconds, result.returncode

    for tree, rounds in (("t1e4", args.rounds_small), ("t1e5", args.rounds_large)):
        dos = "C:\\setperm-record-bench\\" + tree
        times = {"plain": [], "record": [], "restore": [], "what-if": [], "to-file": [],
                 "start": []}
        for round_number in range(rounds):
            shutil.rmtree(records, ignore_errors=True)
            os.makedirs(records, mode=0o700)
            record = "C:\\setperm-record-bench\\records\\r%d" % round_number
            steps = [("plain", [dos]), ("record", ["--save", record, dos]),
                     ("restore", ["--restore", record]), ("what-if", ["--what-if", dos]),
                     ("to-file", ["--what-if", dos]), ("start", ["--help"])]
            # The restore needs its record: it follows the save; the others turn.
            order = steps[round_number % 2:] + steps[:round_number % 2]
            if order.index(steps[2]) < order.index(steps[1]):
                order.remove(steps[2])
                order.insert(order.index(steps[1]) + 1, steps[2])
            for name, argv in order:
                seconds, status = run(argv, name == "to-file")
                times[name].append(seconds)
                print("%s round %d %-8s %7.3f s (exit %d)" % (tree, round_number, name,
                                                             seconds, status))
        start = statistics.median(times["start"])
        medians = {name: statistics.median(values) - start
                   for name, values in times.items() if name != "start"}
        print("%s: start-up %.3f s; medians less start-up: plain %.3f s, record %.3f s, "
              "restore %.3f s, what-if %.3f s, what-if to a file %.3f s" % (
                  tree, start, medians["plain"], medians["record"], medians["restore"],
                  medians["what-if"], medians["to-file"]))
        print("%s: record/plain %.3f (target <= 1.10), restore/plain %.3f (<= 1.2), "
              "what-if/plain %.3f (<= 1.0), to a file/plain %.3f; listing %d bytes" % (
                  tree, medians["record"] / medians["plain"],
                  medians["restore"] / medians["plain"],
                  medians["what-if"] / medians["plain"],
                  medians["to-file"] / medians["plain"], os.path.getsize(listing)))
    subprocess.run([helper, "stop", args.prefix], env=env, stdout=subprocess.DEVNULL)
    return 0


if __name__ == "__main__":
    sys.exit(main())
