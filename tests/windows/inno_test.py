#!/usr/bin/env python3
"""Real Inno Setup installers that use inno/setperm.iss, run silently under Wine.

    inno_test.py --bin DIR --stub DIR --work DIR --source DIR --wine LOADER
                 [--iscc PATH] [--xvfb-run PATH]

Builds tests/windows/inno/test_installer.iss with Inno Setup's compiler
(ISCC.exe, under Wine) around the 32-bit setperm.dll of --bin, and once
around the DLL of --stub, which lacks the export; runs each installer with
/VERYSILENT in the end-to-end tests' Wine prefix (a 64-bit one: Setup is a
32-bit program under WoW64), under xvfb-run, since Setup needs a display
even when silent; and checks per scenario the result the script received
and what the include wrote into Setup's log (each object left alone, exactly,
in walk order, and the summary), and in the server trace every DACL written
(as e2e_test.py checks the library's own runs):
- a tree with a link to a directory outside it and a FIFO (which Wine lists
  but cannot query): result 3, both paths in the log, the link's target
  neither read nor written, its Unix mode unchanged;
- an install folder whose names no legacy code page holds (Cyrillic, CJK, a
  character outside the Basic Multilingual Plane), in the admins-only mode,
  with a FIFO so that such a name comes back through the log;
- setperm.dll without setPermissionsW: -1 and the failure in the log.
Also compiles examples/installer.iss in a tree laid out as the release's.

The compiler comes from the npm registry's innosetup package, which
scripts/install-deps.sh fetches; the test never uses the network.

Exit status: 0 passed, 1 failed, 77 skipped (ISCC.exe or xvfb-run missing).
"""

import argparse
import os
import shutil
import subprocess
import sys

SKIP = 77

# Данные-データ-😀: Cyrillic, CJK and a surrogate pair.
WIDE_NAME = "\u0414\u0430\u043d\u043d\u044b\u0435-\u30c7\u30fc\u30bf-\U0001F600"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    parser.add_argument("--bin", required=True, help="the 32-bit setperm.dll")
    parser.add_argument("--stub", required=True, help="a setperm.dll without the exports")
    parser.add_argument("--work", required=True,
                        help="the end-to-end tests' directory (its prefix is reused)")
    parser.add_argument("--source", required=True, help="the source tree")
    parser.add_argument("--wine", required=True, help="Wine's loader for 32-bit programs")
    parser.add_argument("--iscc", default="", help="Inno Setup's ISCC.exe")
    parser.add_argument("--xvfb-run", default=shutil.which("xvfb-run") or "")
    args = parser.parse_args()
    for name in ("source", "bin", "stub", "work"):
        setattr(args, name, os.path.abspath(getattr(args, name)))

    if not args.iscc or not os.path.exists(args.iscc):
        print("skipped: ISCC.exe not found (scripts/install-deps.sh fetches Inno Setup); "
              "the Inno Setup include is not tested")
        return SKIP
    if not args.xvfb_run or not os.path.exists(args.xvfb_run):
        print("skipped: xvfb-run not found (Debian package xvfb); "
              "the Inno Setup include is not tested")
        return SKIP

    sys.path.insert(0, os.path.join(args.source, "tests", "windows"))
    sys.path.insert(0, os.path.join(args.source, "tools"))
    import e2e_test as e2e
    return e2e.run_in_shared_prefix(args.work, "inno", lambda wine: run(args, e2e, wine))


def windows_path(unix):
    """A Unix path as Wine's drive Z: shows it."""
    return "Z:" + unix.replace("/", "\\")


def compile_script(args, e2e, wine, script, output, defines, include_path=True):
    """ISCC.exe on script, the installer written as output (a Unix path in
    the prefix); with include_path, the source tree's inno/ is searched for
    includes."""
    command = [args.wine, args.iscc, "/Q"]
    if include_path:
        command.append("/I" + windows_path(os.path.join(args.source, "inno")))
    command += ["/O" + windows_path(os.path.dirname(output)),
               "/F" + os.path.splitext(os.path.basename(output))[0]]
    command += ["/D%s=%s" % item for item in defines.items()]
    command.append(windows_path(script))
    argv, env = wine.command(command)
    result = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=300)
    if result.returncode != 0 or not os.path.exists(output):
        raise e2e.Failure("ISCC.exe %s failed (status %d):\n%s" % (
            os.path.basename(script), result.returncode,
            result.stdout.decode("utf-8", "replace")))


def read_log(path):
    """Setup's log (UTF-8): the text of each line after its time stamp."""
    with open(path, "rb") as handle:
        text = handle.read().decode("utf-8-sig")
    lines = []
    for line in text.replace("\r\n", "\n").split("\n"):
        # "2026-01-01 12:00:00.000   text"
        lines.append(line[26:] if len(line) > 26 and line[4] == "-" else line)
    return lines


def run(args, e2e, wine):
    import nsis_test  # its check of the DACL writes in a trace

    directory = wine.drive_c("inno")
    if os.path.lexists(directory):
        shutil.rmtree(directory)
    os.makedirs(directory)
    script = os.path.join(args.source, "tests", "windows", "inno", "test_installer.iss")
    installer = os.path.join(directory, "setup.exe")
    no_export = os.path.join(directory, "no-export", "setup.exe")
    compile_script(args, e2e, wine, script, installer, {
        "SETPERM_DLL_SOURCE": windows_path(os.path.join(args.bin, "setperm.dll"))})
    compile_script(args, e2e, wine, script, no_export, {
        "SETPERM_DLL_SOURCE": windows_path(os.path.join(args.stub, "setperm.dll"))})
    # The example must build as shipped, from a tree laid out as the
    # release's, with the include's default path to the DLL.
    release = os.path.join(directory, "release")
    for source, target in (
            (os.path.join(args.bin, "setperm.dll"), "bin/x86/setperm.dll"),
            (os.path.join(args.source, "inno", "setperm.iss"), "inno/setperm.iss"),
            (os.path.join(args.source, "examples", "installer.iss"), "examples/installer.iss"),
            (os.path.join(args.source, "README.md"), "README.md")):
        os.makedirs(os.path.dirname(os.path.join(release, target)), exist_ok=True)
        shutil.copy2(source, os.path.join(release, target))
    compile_script(args, e2e, wine, os.path.join(release, "examples", "installer.iss"),
                   os.path.join(directory, "example", "example-setup.exe"), {},
                   include_path=False)

    outside_unix = wine.drive_c("inno", "outside")
    rows = [
        # name, installer, install folder below C:\inno, tree, mode, result,
        # whether the run is traced
        ("a link to outside and a FIFO", installer, "tree",
         ["a.txt", "sub/", "sub/b.txt", "fifo:sub/pipe", "link:link:" + outside_unix],
         0, 3, True),
        ("a folder no code page holds, admins only", installer, WIDE_NAME,
         ["\u6587\u4ef6.txt", "\U0001F389/", "fifo:\U0001F389/\u7ba1\u9053"], 1, 3, True),
        ("setperm.dll without setPermissionsW", no_export, "tree", ["a.txt"], 0, -1, False),
    ]
    errors = []
    for name, program, folder, tree, mode, want_result, traced in rows:
        e2e.make_tree(outside_unix, ["inside.txt", "deeper/", "deeper/x.txt"])
        outside_modes = {path: os.lstat(path).st_mode
                         for path in [outside_unix] + [os.path.join(outside_unix, p) for p in
                                                       ("inside.txt", "deeper", "deeper/x.txt")]}
        unix_root, dos_root = wine.drive_c("inno", folder), "C:\\inno\\" + folder
        e2e.make_tree(unix_root, tree)
        visits = e2e.expected_walk(unix_root, dos_root)
        log = os.path.join(directory, "setup.log")
        if os.path.exists(log):
            os.remove(log)

        status, _, lines = wine.run(
            [args.xvfb_run, "-a", args.wine, program, "/VERYSILENT", "/SUPPRESSMSGBOXES",
             "/LOG=C:\\inno\\setup.log", "/DIR=" + dos_root, "/MODE=%d" % mode], trace=traced)
        e2e.expect(status == 0, "%s: Setup's exit status %d" % (name, status), errors)
        if not os.path.exists(log):
            errors.append("%s: Setup wrote no log" % name)
            continue
        entries = [line for line in read_log(log) if line.startswith("setperm")]

        failing = [v.path for v in visits if v.kind != "written"] if want_result == 3 else []
        if want_result == -1:
            want = [line for line in entries if "setperm.dll could not be called" in line][:1]
            e2e.expect(len(want) == 1 and want[0].startswith("setperm: %s: " % dos_root),
                       "%s: the log has no line for the failed call: %r" % (name, entries),
                       errors)
            want += ["setperm test: result -1"]
        else:
            want = ["setperm: not changed: " + path for path in failing]
            want += ["setperm: %s: result %d (%s), %d objects not changed"
                     % (dos_root, want_result, "SETPERM_FAILED" if want_result == 3
                        else "SETPERM_OK", len(failing)),
                     "setperm test: result %d" % want_result]
        e2e.expect(entries == want, "%s: the log says\n    %s\n  expected\n    %s" % (
            name, "\n    ".join(entries) or "(nothing)", "\n    ".join(want)), errors)

        if traced:
            _, events = e2e.trace_dacls.parse_trace(lines)
            nsis_test.check_writes(e2e, name, events, dos_root, visits, e2e.rule_set(mode),
                                   errors)
            touched = [e for e in events
                       if e2e.trace_dacls.below(e["path"], "C:\\inno\\outside")]
            e2e.expect(not touched, "%s: the link's target was touched: %s" % (
                name, ["%s %s" % (e["op"], e["path"]) for e in touched]), errors)
        changed = [path for path, before in outside_modes.items()
                   if os.lstat(path).st_mode != before]
        e2e.expect(not changed, "%s: the mode of %s changed" % (name, changed), errors)
    e2e.finish(errors)


if __name__ == "__main__":
    sys.exit(main())
