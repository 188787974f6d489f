#!/usr/bin/env python3
"""setperm.exe --what-if, --save and --restore, end to end under Wine.

    record_test.py --bin DIR --work DIR --source DIR [--wine LOADER]

Every run is traced (WINEDEBUG=+server), in the end-to-end tests' prefix:
- the dry run writes no DACL, and names exactly what the real call then
  writes (entry by entry) and what it leaves alone, over a tree with a FIFO
  and links that lead out of it, in both modes;
- a save then a restore gives every object the DACL that Wine reported for
  it before the lockdown, entry for entry, as the server trace shows both;
- a restore after the tree changed (a file moved, one swapped for a link to
  outside, one deleted, one added) writes only the objects met at their own
  recorded path, nothing outside the tree;
- hostile records (writable by others, truncated, for another top) are
  refused with nothing written; a truncated one is restored as far as it
  goes only when asked.

Exit status: 0 passed, 1 failed.
"""

import argparse
import json
import os
import re
import shutil
import sys

SETPERM_FAILED = 3
SETPERM_RECORD_FAILED = 6
SETPERM_RECORD_REFUSED = 7
TREE = ["a.txt", "sub/", "sub/b.txt", "sub/deep/", "sub/deep/c.txt", "d.txt",
        "e.txt", "fifo:sub/queue"]
ENTRY = re.compile(r"\((\w+);(\w*);0x([0-9A-Fa-f]+);;;([\w-]+)\)")


def entries(texts):
    """Entries as setperm.exe prints them, as (type, flags, mask, account)."""
    found = []
    for text in texts:
        match = ENTRY.fullmatch(text)
        if match is None:
            raise ValueError(text)
        kind, flags, mask, account = match.groups()
        found.append((kind, flags, int(mask, 16), account))
    return found


def trace_entries(e2e, dacl):
    """A DACL of the trace in the same form."""
    return entries(re.findall(r"\([^)]*\)", e2e.sddl(dacl)[2:]))


def writes_below(e2e, events, root):
    return [e for e in events
            if e["op"] == "write" and e2e.trace_dacls.below(e["path"], root)]


def all_writes(events):
    return [e for e in events if e["op"] == "write"]


def run(args, e2e, wine):
    errors = []
    base = wine.drive_c("record")
    unix = os.path.join(base, "t")
    outside = os.path.join(base, "outside")
    records = os.path.join(base, "records")
    dos = "C:\\record\\t"
    record = "C:\\record\\records\\r1"
    record_unix = os.path.join(records, "r1")
    tool = os.path.join(args.bin, "setperm.exe")

    def fresh():
        shutil.rmtree(base, ignore_errors=True)
        os.makedirs(outside)
        os.makedirs(records, mode=0o700)
        with open(os.path.join(outside, "o.txt"), "w") as handle:
            handle.write("o")
        e2e.make_tree(unix, TREE)
        os.symlink(os.path.join(outside, "o.txt"), os.path.join(unix, "link.txt"))
        os.symlink(outside, os.path.join(unix, "sub", "linkdir"))

    def call(argv):
        status, stdout, lines = wine.run([e2e.WINE, tool] + argv, trace=True)
        _, events = e2e.trace_dacls.parse_trace(lines)
        return status, stdout.decode("utf-8", "replace"), events

    # The dry run against the real call, in both modes.
    for mode, option in ((0, []), (1, ["--admins-only"])):
        fresh()
        status, out, events = call(["--what-if", "--json"] + option + [dos])
        e2e.expect(all_writes(events) == [], "what-if %d: wrote %s"
                   % (mode, [e["path"] for e in all_writes(events)]), errors)
        lines = [json.loads(line) for line in out.splitlines() if line.strip()]
        would = {e2e.collapse(l["path"]): entries(l["write"]) for l in lines
                 if l.get("action") == "write"}
        leave = [e2e.collapse(l["path"]) for l in lines if l.get("action") == "leave"]
        e2e.expect(status == SETPERM_FAILED and lines
                   and lines[-1].get("summary", {}).get("result") == SETPERM_FAILED,
                   "what-if %d: status %d, %r" % (mode, status, lines[-1:]), errors)
        status, out, events = call(option + [dos])
        written = {e2e.collapse(e["path"]): trace_entries(e2e, e["dacl"])
                   for e in writes_below(e2e, events, dos)}
        e2e.expect(written == would, "what-if %d named %s; the call wrote %s"
                   % (mode, would, written), errors)
        failed = [e2e.collapse(line.split(": ", 2)[2]) for line in out.splitlines()
                  if line.startswith("setperm: ")]
        e2e.expect(failed == leave, "what-if %d left alone %s; the call %s"
                   % (mode, leave, failed), errors)
        e2e.expect(len(would) == 8 and len(leave) == 3,
                   "what-if %d: %d written, %d left alone" % (mode, len(would), len(leave)),
                   errors)

    # Save, then restore: each object gets back the DACL the save read.
    fresh()
    status, out, events = call(["--save", record, dos])
    e2e.expect(status == SETPERM_FAILED, "save: status %d, %r" % (status, out), errors)
    before = {}
    for event in writes_below(e2e, events, dos):
        before[e2e.collapse(event["path"])] = e2e.last_read_before(events, event)
    mode = os.stat(record_unix).st_mode & 0o777
    e2e.expect(mode & 0o022 == 0, "the record's mode is %o" % mode, errors)
    status, out, events = call(["--save", record, dos])
    e2e.expect(status == SETPERM_RECORD_FAILED and all_writes(events) == [],
               "a second save over the record: status %d, %d writes"
               % (status, len(all_writes(events))), errors)
    status, out, events = call(["--restore", record])
    restored = {e2e.collapse(e["path"]): e["dacl"] for e in writes_below(e2e, events, dos)}
    e2e.expect(restored == before and len(before) == 8,
               "restore wrote %s; the save read %s" % (
                   {p: e2e.sddl(d) for p, d in restored.items()},
                   {p: e2e.sddl(d) for p, d in before.items()}), errors)
    e2e.expect(len(all_writes(events)) == len(restored),
               "restore wrote outside the tree: %s" % all_writes(events), errors)
    e2e.expect(status == SETPERM_FAILED and "8 restored" in out,
               "restore: status %d, %r" % (status, out), errors)

    # A restore after the tree changed.
    fresh()
    call(["--save", record, dos])
    os.rename(os.path.join(unix, "a.txt"), os.path.join(unix, "sub", "a2.txt"))
    os.remove(os.path.join(unix, "d.txt"))
    os.symlink(os.path.join(outside, "o.txt"), os.path.join(unix, "d.txt"))
    os.remove(os.path.join(unix, "e.txt"))
    with open(os.path.join(unix, "n.txt"), "w") as handle:
        handle.write("n")
    status, out, events = call(["--restore", record])
    paths = sorted(e2e.collapse(e["path"]) for e in all_writes(events))
    expected = sorted([dos, dos + "\\sub", dos + "\\sub\\b.txt", dos + "\\sub\\deep",
                       dos + "\\sub\\deep\\c.txt"])
    e2e.expect(paths == expected, "restore after changes wrote %s" % paths, errors)
    e2e.expect(status == SETPERM_FAILED and "5 restored" in out,
               "restore after changes: status %d, %r" % (status, out), errors)

    # Hostile records: nothing written.
    fresh()
    status, out, events = call(["--save", record, dos])
    with open(record_unix, "rb") as handle:
        whole = handle.read()
    if len(whole) < 100:
        raise e2e.Failure("the save for the hostile records: status %d, %r, %d bytes"
                          % (status, out, len(whole)))
    os.chmod(record_unix, 0o606)
    status, out, events = call(["--restore", record])
    e2e.expect(status == SETPERM_RECORD_REFUSED and all_writes(events) == [],
               "a record others may write: status %d, %d writes"
               % (status, len(all_writes(events))), errors)
    os.chmod(record_unix, 0o600)
    with open(record_unix, "r+b") as handle:
        handle.truncate(len(whole) - 3)
    status, out, events = call(["--restore", record])
    e2e.expect(status == SETPERM_RECORD_REFUSED and all_writes(events) == [],
               "a truncated record: status %d, %d writes"
               % (status, len(all_writes(events))), errors)
    status, out, events = call(["--restore", record, "--partial"])
    e2e.expect(status == SETPERM_FAILED and len(writes_below(e2e, events, dos)) == 8,
               "a truncated record restored as far as it goes: status %d, %r"
               % (status, out), errors)
    # The old top is kept under another name: under Wine a file ID is the
    # inode number, which a new directory could otherwise take over.
    os.rename(unix, unix + ".old")
    e2e.make_tree(unix, TREE)
    status, out, events = call(["--restore", record, "--partial"])
    e2e.expect(status == SETPERM_RECORD_REFUSED and all_writes(events) == [],
               "a record for another top: status %d, %d writes"
               % (status, len(all_writes(events))), errors)
    shutil.rmtree(base, ignore_errors=True)
    e2e.finish(errors)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    parser.add_argument("--bin", required=True, help="setperm.exe")
    parser.add_argument("--work", required=True,
                        help="the end-to-end tests' directory (its prefix is reused)")
    parser.add_argument("--source", required=True, help="the source tree")
    parser.add_argument("--wine", default=None, help="Wine's loader for the build")
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(args.source, "tests", "windows"))
    sys.path.insert(0, os.path.join(args.source, "tools"))
    import e2e_test as e2e
    if args.wine:
        e2e.WINE = args.wine
    return e2e.run_in_shared_prefix(args.work, "saved_record",
                                    lambda wine: run(args, e2e, wine))


if __name__ == "__main__":
    sys.exit(main())
