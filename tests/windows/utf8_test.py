#!/usr/bin/env python3
"""The library under UTF-8 code pages, end to end under Wine.

    utf8_test.py --bin DIR --work DIR --source DIR

Two programs whose manifest sets their code page to UTF-8 (65001, for the
ANSI and the OEM page alike) call setperm.dll on a tree whose names lie
outside both legacy code pages (Cyrillic, CJK, an emoji, a combining mark),
with FIFOs among them, which Wine lists but whose attributes it cannot read:
- e2e_host_utf8.exe hands the root's UTF-8 bytes to setPermissions and
  prints the failed paths' bytes, which must be the UTF-8 of each path, byte
  for byte (the combining mark stays apart);
- setperm.exe takes the root as a wide argument and prints the same bytes.
Each run is traced: every other object's DACL is written, in walk order,
with the composition of what Wine reported for it (as in e2e_test.py).

Wine takes Unix names as UTF-8 only under a UTF-8 locale: the runs use
LC_ALL=C.UTF-8 (e2e_test.Wine). Unlike Windows, Wine accepts MB_PRECOMPOSED
and WC_COMPOSITECHECK with UTF-8, so these runs show the conversions are
right, not the refusal the host tests stage on the emulated platform.

Exit status: 0 passed, 1 failed.
"""

import argparse
import os
import sys

ROOT_NAME = "utf8-\u041a\u043e\u0440\u0435\u043d\u044c"  # "Корень"
TREE = [
    "\u041f\u0430\u043f\u043a\u0430/",                        # Папка
    "\u041f\u0430\u043f\u043a\u0430/\u6587\u4ef6.txt",        # 文件.txt
    "fifo:\u041f\u0430\u043f\u043a\u0430/\u7ba1\u9053",       # a FIFO: 管道
    "\U0001F600/",                                            # 😀
    "\U0001F600/smile.txt",
    "fifo:\U0001F600/\U0001F389-queue",                       # 🎉-queue
    "Cafe\u0301/",                                            # e + combining acute
    "Cafe\u0301/re\u0301sume\u0301.txt",
    "fifo:Cafe\u0301/pipe\u0301",
    "plain.txt",
]


def utf8(path):
    return path.encode("utf-8")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    parser.add_argument("--bin", required=True, help="setperm.dll, e2e_host_utf8.exe, setperm.exe")
    parser.add_argument("--work", required=True,
                        help="the end-to-end tests' directory (its prefix is reused)")
    parser.add_argument("--source", required=True, help="the source tree")
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(args.source, "tests", "windows"))
    sys.path.insert(0, os.path.join(args.source, "tools"))
    import e2e_test as e2e
    return e2e.run_in_shared_prefix(args.work, "utf8_code_page",
                                    lambda wine: run(args, e2e, wine))


def run(args, e2e, wine):
    unix = wine.drive_c("e2e", ROOT_NAME)
    dos = "C:\\e2e\\" + ROOT_NAME
    errors = []
    for mode in (0, 1):
        e2e.make_tree(unix, TREE)
        visits = e2e.expected_walk(unix, dos)
        failing = [v for v in visits if v.kind != "written"]
        e2e.expect(len(failing) == 3, "the model's failures are %s" % failing, errors)
        host = os.path.join(args.bin, "e2e_host_utf8.exe")
        status, stdout, lines = wine.run(
            [e2e.WINE, host, "call", str(mode), utf8(dos).hex()], trace=True)
        call = e2e.Call(status, stdout, lines)
        if status != 0 or call.result is None:
            raise e2e.Failure("e2e_host_utf8 call %d: exit status %d, output %r"
                              % (mode, status, stdout))
        e2e.check_walk("host, mode %d" % mode, call, visits, e2e.rule_set(mode), errors,
                       encode=utf8)

    # setperm.exe: the same tree, the root given as a wide argument.
    e2e.make_tree(unix, TREE)
    visits = e2e.expected_walk(unix, dos)
    failing = [v for v in visits if v.kind != "written"]
    tool = os.path.join(args.bin, "setperm.exe")
    status, stdout, lines = wine.run([e2e.WINE, tool, dos], trace=True)
    want = e2e.tool_output(visits, utf8)
    e2e.expect(status == e2e.SETPERM_FAILED and stdout == want,
               "setperm.exe: exit status %d, output %r; expected %d and %r"
               % (status, stdout, e2e.SETPERM_FAILED, want), errors)
    _, events = e2e.trace_dacls.parse_trace(lines)
    attempts = [e2e.collapse(e["path"]) for e in events
                if e["op"] == "write" and e2e.trace_dacls.below(e["path"], dos)]
    e2e.expect(attempts == [e2e.collapse(v.path) for v in visits if v.kind == "written"],
               "setperm.exe: writes %s" % attempts, errors)
    for event in events:
        if event["op"] == "write" and e2e.trace_dacls.below(event["path"], dos):
            expected = e2e.compose(e2e.last_read_before(events, event), e2e.rule_set(0))
            e2e.expect(event["dacl"] == expected, "setperm.exe: %s: wrote %s, expected %s" % (
                event["path"], e2e.sddl(event["dacl"]), e2e.sddl(expected)), errors)
    e2e.finish(errors)


if __name__ == "__main__":
    sys.exit(main())
