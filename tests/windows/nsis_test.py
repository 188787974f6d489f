#!/usr/bin/env python3
"""Real NSIS installers that use nsis/setperm.nsh, run silently under Wine.

    nsis_test.py --bin DIR --work DIR --source DIR --target TARGET [--makensis PATH]

Builds tests/windows/nsis/test_installer.nsi with makensis for TARGET
(amd64-unicode for the x64 DLL, x86-unicode or the ANSI x86-ansi for the
32-bit one), runs it with /S on trees in the end-to-end tests' Wine prefix
with the server trace on, and checks, per scenario, the result the script
received, the failed paths its callback received (as text, exactly), that
the macro left the registers and the stack alone, and in the trace every
DACL written (as e2e_test.py checks the library's own runs). A Unicode
installer also runs on an install folder whose names no legacy code page
holds (Cyrillic, CJK, a character outside the Basic Multilingual Plane),
which reaches the DLL through setPermissionsW. Also compiles
examples/installer.nsi (Unicode targets).

A FIFO is the failing object: Wine lists it but cannot read its attributes.

Exit status: 0 passed, 1 failed, 77 skipped (makensis missing).
"""

import argparse
import glob
import os
import pwd
import shutil
import subprocess
import sys

SKIP = 77


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    parser.add_argument("--bin", required=True, help="setperm.dll")
    parser.add_argument("--work", required=True,
                        help="the end-to-end tests' directory (its prefix is reused)")
    parser.add_argument("--source", required=True, help="the source tree")
    parser.add_argument("--target", required=True,
                        choices=["amd64-unicode", "x86-unicode", "x86-ansi"])
    parser.add_argument("--makensis", default=shutil.which("makensis"))
    args = parser.parse_args()
    # makensis runs in the script's directory.
    args.source, args.bin = os.path.abspath(args.source), os.path.abspath(args.bin)

    if not args.makensis or not os.path.exists(args.makensis):
        print("skipped: makensis not found (Debian package nsis); "
              "the NSIS header is not tested")
        return SKIP

    sys.path.insert(0, os.path.join(args.source, "tests", "windows"))
    sys.path.insert(0, os.path.join(args.source, "tools"))
    import e2e_test as e2e
    return e2e.run_in_shared_prefix(args.work, "nsis (%s)" % args.target,
                                    lambda wine: run_scenarios(args, e2e, wine))


def makensis(args, e2e, script, defines):
    # -WX: the header must compile without warnings, for scripts that use it.
    command = [args.makensis, "-V2", "-WX",
               "-X!addincludedir " + os.path.join(args.source, "nsis")]
    command += ["-D%s=%s" % item for item in defines.items()] + [script]
    result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=120)
    if result.returncode != 0:
        raise e2e.Failure("makensis %s failed:\n%s" % (
            os.path.basename(script), result.stdout.decode("utf-8", "replace")))


class Report:
    """What the test installer wrote to results.txt."""

    def __init__(self, text):
        self.failed = []
        self.result = self.kept = None
        for line in text.replace("\r\n", "\n").split("\n"):
            word, _, value = line.partition(" ")
            if word == "failed":
                self.failed.append(value)
            elif word == "result":
                self.result = value
            elif word == "kept":
                self.kept = value


def run_scenarios(args, e2e, wine):
    directory = wine.drive_c("nsis")
    if os.path.lexists(directory):
        shutil.rmtree(directory)
    os.makedirs(directory)
    installer = os.path.join(directory, "installer.exe")
    no_dll = os.path.join(directory, "no-dll", "installer.exe")
    os.makedirs(os.path.dirname(no_dll))
    script = os.path.join(args.source, "tests", "windows", "nsis", "test_installer.nsi")
    makensis(args, e2e, script, {
        "TARGET": args.target, "OUTFILE": installer,
        "SETPERM_DLL_SOURCE": os.path.join(args.bin, "setperm.dll")})
    makensis(args, e2e, script, {"TARGET": args.target, "OUTFILE": no_dll, "NO_DLL": "1"})
    unicode = args.target.endswith("-unicode")
    # The example must at least build as shipped, for either Unicode target.
    if unicode:
        makensis(args, e2e, os.path.join(args.source, "examples", "installer.nsi"), {
            "TARGET": args.target, "OUTFILE": os.path.join(directory, "example.exe"),
            "SETPERM_DLL_SOURCE": os.path.join(args.bin, "setperm.dll")})

    temp = wine.drive_c("users", pwd.getpwuid(os.getuid()).pw_name, "Temp")
    tree_name = "tree"
    # Данные-データ-😀: Cyrillic, CJK and a surrogate pair.
    wide_name = "\u0414\u0430\u043d\u043d\u044b\u0435-\u30c7\u30fc\u30bf-\U0001F600"
    with_fifos = ["a.txt", "Café/", "fifo:Café/queue-é", "Café/menu.txt",
                  "zeta/", "fifo:zeta/pipe", "zeta/z.txt"]
    without_fifos = ["a.txt", "Café/", "Café/menu.txt", "zeta/"]
    wide_tree = ["\u6587\u4ef6.txt", "\U0001F389/", "fifo:\U0001F389/\u7ba1\u9053",
                 "\U0001F389/\u041c\u0435\u043d\u044e.txt"]
    rows = [
        # name, installer, options, tree (None: the path is missing), mode,
        # expected result, whether the callback receives the paths, and the
        # install folder's name below C:\nsis
        ("standard, two FIFOs", installer, ["/MODE=0"], with_fifos, 0, "3", True, tree_name),
        ("admins only, nothing fails", installer, ["/MODE=1"], without_fifos, 1, "0", True,
         tree_name),
        ("no callback: the paths are dropped", installer, ["/MODE=0", "/CALLBACK=none"],
         with_fifos, 0, "3", False, tree_name),
        ("missing path", installer, ["/MODE=0"], None, 0, "1", True, tree_name),
        ("setperm.dll missing", no_dll, ["/MODE=0"], without_fifos, 0, "error", True,
         tree_name),
    ]
    if unicode:
        rows.append(("a folder no code page holds, a FIFO", installer, ["/MODE=0"], wide_tree,
                     0, "3", True, wide_name))
    errors = []
    for name, program, options, tree, mode, want_result, callback, folder in rows:
        unix_root, dos_root = wine.drive_c("nsis", folder), "C:\\nsis\\" + folder
        if tree is None:
            if os.path.lexists(unix_root):
                shutil.rmtree(unix_root)
            visits = []
        else:
            e2e.make_tree(unix_root, tree)
            visits = e2e.expected_walk(unix_root, dos_root)
        results = os.path.join(os.path.dirname(program), "results.txt")
        if os.path.exists(results):
            os.remove(results)
        plugin_dirs = set(glob.glob(os.path.join(temp, "ns*.tmp")))

        status, _, lines = wine.run(
            [e2e.WINE, program, "/S"] + options + ["/D=" + dos_root], trace=True)
        e2e.expect(status == 0, "%s: installer exit status %d" % (name, status), errors)
        if not os.path.exists(results):
            errors.append("%s: the installer wrote no results.txt" % name)
            continue
        with open(results, "rb") as handle:
            report = Report(handle.read().decode("utf-16" if unicode else "cp1252"))

        e2e.expect(report.result == want_result, "%s: result %r, expected %r"
                   % (name, report.result, want_result), errors)
        e2e.expect(report.kept == "zero|one|two|r-zero|top",
                   "%s: registers and stack after the call: %r" % (name, report.kept), errors)
        failing = [v.path for v in visits if v.kind != "written"]
        want_failed = failing if callback and want_result == "3" else []
        e2e.expect(report.failed == want_failed, "%s: the callback received %r, expected %r"
                   % (name, report.failed, want_failed), errors)
        left = set(glob.glob(os.path.join(temp, "ns*.tmp"))) - plugin_dirs
        e2e.expect(not left, "%s: $PLUGINSDIR left behind: %s (setperm.dll still loaded?)"
                   % (name, sorted(left)), errors)

        _, events = e2e.trace_dacls.parse_trace(lines)
        written = want_result in ("0", "3")
        check_writes(e2e, name, events, dos_root, visits if written else [],
                     e2e.rule_set(mode), errors)
    e2e.finish(errors)


def check_writes(e2e, label, events, root, visits, grants, errors):
    """Every object the walk writes is written once, in walk order, with
    the composition of the DACL Wine reported just before; nothing else
    below root is written."""
    below = [e for e in events if e2e.trace_dacls.below(e["path"], root)]
    writes = [e for e in below if e["op"] == "write"]
    got = [e2e.collapse(e["path"]) for e in writes]
    want = [e2e.collapse(v.path) for v in visits if v.kind == "written"]
    if got != want:
        errors.append("%s: DACL writes\n    %s\n  expected\n    %s" % (
            label, "\n    ".join(got) or "(none)", "\n    ".join(want) or "(none)"))
    last_read = {}
    for event in below:
        path = e2e.collapse(event["path"])
        if event["op"] == "read":
            last_read[path] = event["dacl"]
        elif event["op"] == "write" and path not in last_read:
            errors.append("%s: %s written without being read first" % (label, path))
        elif event["op"] == "write":
            expected = e2e.compose(last_read.get(path), grants)
            e2e.expect(event["dacl"] == expected and event["status"] == "0",
                       "%s: %s: wrote %s (status %s) over %s; expected %s" % (
                           label, path, e2e.sddl(event["dacl"]), event["status"],
                           e2e.sddl(last_read.get(path)), e2e.sddl(expected)), errors)


if __name__ == "__main__":
    sys.exit(main())
