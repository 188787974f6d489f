#!/usr/bin/env python3
"""End-to-end tests of the real setperm.dll under Wine.

    e2e_test.py --bin DIR --stub DIR --work DIR --source DIR SCENARIO [-- EMULATOR...]

Each scenario builds real trees in a Wine prefix of its own, runs a host
program that loads setperm.dll (e2e_host.exe, or setperm.exe) under Wine
with WINEDEBUG=+server, and checks what the library did against Wine's
server trace (read with tools/trace_dacls.py): which objects were written,
in which order, with which DACL, and what was handed back.

Wine's server writes the trace, so a traced run needs a server of its own:
every traced run stops the prefix's server first and waits for it to exit
afterwards (which also flushes the trace). The scenarios that trace share
one prefix and must not run at the same time (CTest: RESOURCE_LOCK). The
command-line scenarios that need no trace run through EMULATOR (the build's
Wine runner) instead.

Wine is not Windows, and the checks say where that shows:
- Wine keeps no DACL: it derives the DACL it reports from the Unix mode, and
  a write only changes the mode. So the expected DACL of each write is
  computed from what Wine reported for that object just before, with the
  library's composition rules, and LocalSystem (the only rule account Wine
  ever reports) is limited to 0x001F01FF.
- Directory entries come back sorted without case, not in creation order.
- A FIFO is listed and opens, but its information cannot be read through
  its handle, so it is reported; a symbolic link to a directory is listed
  with the reparse-point attribute; as an ordinary user, root-owned objects
  refuse the write and a root-owned mode-700 directory refuses even the
  read.
- The trace collapses doubled backslashes; the library's own paths keep them.

Exit status: 0 passed, 1 failed, 77 skipped.
"""

import argparse
import fcntl
import hashlib
import os
import pwd
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unicodedata

SKIP = 77
WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
E2E_USER = "setperm-e2e"

SETPERM_OK, SETPERM_NOT_FOUND, SETPERM_NO_MEMORY, SETPERM_FAILED = 0, 1, 2, 3

SY, BA, AU = "S-1-5-18", "S-1-5-32-544", "S-1-5-11"
FULL_CONTROL = 0x101F01FF
READ_EXECUTE = 0x001200A9
READ_EXECUTE_NT4 = 0xA01200A9
GENERIC_ALL = 0x10000000

trace_dacls = None  # tools/trace_dacls.py, imported in main()


class Failure(Exception):
    pass


class Skip(Exception):
    pass


# ------------------------------------------------------------------ Wine


class Wine:
    """One prefix, run as root or as another user."""

    def __init__(self, prefix, user=None):
        self.prefix = prefix
        self.user = user
        self.home = os.path.join(os.path.dirname(prefix), "home") if user else None

    def env(self, debug):
        env = {"WINEPREFIX": self.prefix, "WINEDEBUG": debug,
               "WINEDLLOVERRIDES": "mscoree,mshtml=", "LC_ALL": "C.UTF-8"}
        if self.home:
            env["HOME"] = self.home
        return env

    def command(self, argv, debug="-all"):
        env = self.env(debug)
        if self.user:
            return ["runuser", "-u", self.user, "--", "env"] + [
                "%s=%s" % item for item in env.items()] + argv, None
        full = dict(os.environ)
        for key in [k for k in full if k.startswith("LC_") or k == "LANG"]:
            del full[key]
        full.update(env)
        return argv, full

    def server(self, option):
        argv, env = self.command([WINESERVER, option])
        subprocess.call(argv, env=env, stdin=subprocess.DEVNULL,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                        timeout=120)

    def quiet(self, argv, debug="-all"):
        """Runs a program with all output discarded, then waits for the
        server to go."""
        argv, env = self.command(argv, debug)
        status = subprocess.call(argv, env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, timeout=300)
        self.server("-w")
        return status

    def run(self, argv, trace):
        """Runs a program in a server of its own; returns the exit status,
        stdout (bytes) and the server trace (lines; empty without trace).
        Output goes to files: the prefix's services, which the program
        starts, inherit them, and a pipe would stay open until they exit."""
        self.server("-k")
        self.server("-w")
        argv, env = self.command(argv, "+server" if trace else "-all")
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            try:
                status = subprocess.call(argv, env=env, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=err, timeout=300)
            except subprocess.TimeoutExpired:
                self.server("-k")
                raise Failure("%s did not finish within 300 s" % argv)
            # The server writes the trace and flushes it when it exits.
            self.server("-w")
            out.seek(0)
            err.seek(0)
            stdout = out.read()
            lines = err.read().decode("utf-8", "surrogateescape").splitlines()
        return status, stdout, lines if trace else []

    def run_prepared(self, argv, prepare, check):
        """Like run with the trace, in a server started by hand and kept
        between programs: a first program starts the prefix's services (which
        re-create the dosdevices links), then prepare() runs, then the
        program, then check() while the server is still up. Returns what run
        returns."""
        self.server("-k")
        self.server("-w")
        server_argv, server_env = self.command([WINESERVER, "-f", "-p", "-d1"])
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            server = subprocess.Popen(server_argv, env=server_env,
                                      stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=err)
            try:
                first_argv, env = self.command([WINE, "cmd", "/c", "exit"])
                if subprocess.call(first_argv, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, timeout=120) != 0:
                    raise Failure("the prefix's first program failed")
                prepare()
                argv, env = self.command(argv)
                try:
                    status = subprocess.call(argv, env=env, stdin=subprocess.DEVNULL,
                                             stdout=out, stderr=subprocess.DEVNULL,
                                             timeout=300)
                except subprocess.TimeoutExpired:
                    raise Failure("%s did not finish within 300 s" % argv)
                check()
            finally:
                self.server("-k")
                server.wait(timeout=120)
            out.seek(0)
            err.seek(0)
            stdout = out.read()
            lines = err.read().decode("utf-8", "surrogateescape").splitlines()
        return status, stdout, lines

    def ensure(self, setup=None):
        """Creates the prefix on first use (wineboot), then runs setup."""
        marker = os.path.join(self.prefix, ".setperm-e2e-ready")
        if self.user:
            owner = pwd.getpwnam(self.user)
            if os.path.isdir(self.prefix) and os.stat(self.prefix).st_uid != owner.pw_uid:
                shutil.rmtree(os.path.dirname(self.prefix))
            for directory in (os.path.dirname(self.prefix), self.home):
                os.makedirs(directory, exist_ok=True)
                os.chown(directory, owner.pw_uid, owner.pw_gid)
        if os.path.exists(marker):
            return
        os.makedirs(os.path.dirname(self.prefix), exist_ok=True)
        started = time.monotonic()
        if self.quiet([WINE, "wineboot", "-i"]) != 0:
            raise Failure("wineboot -i failed for %s" % self.prefix)
        if setup:
            setup(self)
        with open(marker, "w") as handle:
            handle.write("ready\n")
        print("prefix %s set up in %.1f s" % (self.prefix, time.monotonic() - started))

    def drive_c(self, *parts):
        return os.path.join(self.prefix, "drive_c", *parts)


# ------------------------------------------------------------ the model


def wine_order(name):
    """Wine lists a directory sorted by the upper-case form of the names."""
    return name.upper()


def collapse(path):
    """A path as the trace shows it: doubled backslashes collapsed, no
    trailing one."""
    while "\\\\" in path:
        path = path.replace("\\\\", "\\")
    return path[:-1] if len(path) > 3 and path.endswith("\\") else path


def oem(path):
    """The bytes a path has in code page 437 after WC_COMPOSITECHECK, for
    the names these tests use (all of which code page 437 holds)."""
    return unicodedata.normalize("NFC", path).encode("cp437")


def ansi(path):
    return path.encode("cp1252")


class Visit:
    """One object of the walk: its path as the library builds it, its Unix
    path, and what happens to it:
      written      read and written
      refused      read, the write refused (recorded)
      unreadable   the read refused (recorded); a directory is not listed
      attributes   its information cannot be read (a FIFO under Wine:
                   recorded, its DACL neither read nor written)
      link         a link to a directory (recorded); neither opened nor entered
      reported     recorded without its DACL read or written (a file with
                   more than one name)
    """

    def __init__(self, path, unix, kind):
        self.path, self.unix, self.kind = path, unix, kind

    def __repr__(self):
        return "%s (%s)" % (self.path, self.kind)


def expected_walk(unix_root, dos_root, classify=None):
    """The walk of the library over a real tree under Wine, in order."""
    classify = classify or (lambda unix: "written")
    visits = []

    def walk(unix, dos):
        kind = classify(unix)
        visits.append(Visit(dos, unix, kind))
        if kind == "unreadable":
            return
        for name in sorted(os.listdir(unix), key=wine_order):
            child_unix = os.path.join(unix, name)
            child_dos = dos + "\\" + name
            mode = os.lstat(child_unix).st_mode
            if stat.S_ISLNK(mode) and os.path.isdir(child_unix):
                visits.append(Visit(child_dos, child_unix, "link"))
            elif stat.S_ISFIFO(mode):
                visits.append(Visit(child_dos, child_unix, "attributes"))
            elif os.path.isdir(child_unix):
                walk(child_unix, child_dos)
            else:
                visits.append(Visit(child_dos, child_unix, classify(child_unix)))

    if os.path.isdir(unix_root):
        walk(unix_root, dos_root)
    else:
        visits.append(Visit(dos_root, unix_root, classify(unix_root)))
    return visits


def rule_set(mode, nt4=False):
    """The grants of a mode, in order: (SID, mask)."""
    grants = [(BA, FULL_CONTROL), (SY, FULL_CONTROL)]
    if mode != 1:
        grants.insert(0, (AU, READ_EXECUTE_NT4 if nt4 else READ_EXECUTE))
    return grants


ALLOW_TYPES = (0, 5)
DENY_TYPES = (1, 6)


def summarize(dacl):
    """The existing DACL folded into one entry per SID: [type, mask, sid] of
    the governing ACE, in the order of each SID's first ACE."""
    entries = []
    for ace in dacl or []:
        kind, mask, sid = ace["type"], ace["mask"], ace["sid"]
        entry = next((e for e in entries if e[2] == sid), None)
        if entry is None:
            if kind in DENY_TYPES and mask == GENERIC_ALL:
                mask = 0
            entries.append([kind, mask, sid])
        elif kind in ALLOW_TYPES and entry[0] in DENY_TYPES:
            # The allow becomes the entry, less what was denied before it.
            entry[:2] = [kind, 0 if entry[1] == 0 else mask & ~entry[1]]
        elif kind in ALLOW_TYPES:
            entry[1] |= mask
        elif kind in DENY_TYPES and entry[0] in ALLOW_TYPES:
            entry[1] = 0 if mask == GENERIC_ALL else entry[1] & ~mask
        elif kind in DENY_TYPES:
            entry[1] = 0 if entry[1] == 0 else entry[1] | mask
    return entries


def compose(dacl, grants):
    """The DACL the library writes over an object whose DACL was dacl."""
    summary = summarize(dacl)
    written = []
    for sid, mask in grants:
        entry = next((e for e in summary if e[2] == sid), None)
        if entry is not None:
            if entry[1] == 0:
                mask = 0
            elif entry[0] in DENY_TYPES:
                mask &= ~entry[1]
            else:
                mask &= entry[1]
        if mask:
            written.append({"type": 0, "flags": 3, "mask": mask, "sid": sid})
    return written


SDDL_ALIASES = {"S-1-5-18": "SY", "S-1-5-32-544": "BA", "S-1-5-32-545": "BU",
                "S-1-5-11": "AU", "S-1-5-7": "AN", "S-1-1-0": "WD",
                "S-1-3-0": "CO", "S-1-3-1": "CG"}
SDDL_TYPES = {0: "A", 1: "D", 2: "AU", 3: "AL", 5: "OA", 6: "OD", 7: "OU", 8: "OL"}
SDDL_FLAGS = [("OI", 0x01), ("CI", 0x02), ("NP", 0x04), ("IO", 0x08),
              ("ID", 0x10), ("SA", 0x40), ("FA", 0x80)]


def sddl(dacl):
    """A DACL in the notation of the tests' data files ("D:(A;OICI;...)")."""
    if dacl is None:
        return ""
    text = "D:"
    for ace in dacl:
        flags = "".join(name for name, bit in SDDL_FLAGS if ace["flags"] & bit)
        text += "(%s;%s;0x%X;;;%s)" % (
            SDDL_TYPES.get(ace["type"], "#%d" % ace["type"]), flags, ace["mask"],
            SDDL_ALIASES.get(ace["sid"], ace["sid"]))
    return text


# ------------------------------------------------------------ trees


def remove_tree(root):
    """Removes root and everything below it, at any depth (no recursion);
    links are removed, not followed."""
    if not os.path.lexists(root):
        return
    if os.path.islink(root) or not os.path.isdir(root):
        os.unlink(root)
        return
    pending = [(root, False)]
    while pending:
        path, emptied = pending.pop()
        if emptied:
            os.rmdir(path)
            continue
        pending.append((path, True))
        with os.scandir(path) as entries:
            for entry in entries:
                if entry.is_dir(follow_symlinks=False):
                    pending.append((entry.path, False))
                else:
                    os.unlink(entry.path)


def make_tree(root, entries):
    """Builds a tree below root (removed first): each entry is "dir/",
    "file", "fifo:name" or "link:name:target", paths "/"-separated.
    Directories get mode 755 and files 644."""
    remove_tree(root)
    os.makedirs(root)
    os.chmod(root, 0o755)
    for entry in entries:
        kind, _, rest = entry.partition(":") if ":" in entry else ("", "", entry)
        if kind == "fifo":
            os.mkfifo(os.path.join(root, rest))
        elif kind == "link":
            name, _, target = rest.partition(":")
            os.symlink(target, os.path.join(root, name))
        elif entry.endswith("/"):
            path = os.path.join(root, entry.rstrip("/"))
            os.makedirs(path, exist_ok=True)
            os.chmod(path, 0o755)
        else:
            path = os.path.join(root, entry)
            with open(path, "w") as handle:
                handle.write("setperm\n")
            os.chmod(path, 0o644)


# ------------------------------------------------------------ host calls


class Call:
    """One call of e2e_host: what it printed and what Wine traced."""

    def __init__(self, status, stdout, lines):
        self.status = status
        self.stdout = stdout
        self.result = None
        self.array = self.count = None
        self.failed = []
        self.handed = None
        for line in stdout.decode("latin-1").splitlines():
            word, _, value = line.strip().partition(" ")
            if word == "result":
                self.result = int(value)
            elif word == "array":
                self.array = value
            elif word == "count":
                self.count = value
            elif word == "failed":
                self.handed = int(value)
            elif word == "path":
                self.failed.append(bytes.fromhex(value))
        self.opens = []    # every create_file and open_file_object
        self.unnamed = []  # DACL writes through handles no open named
        self.objects, self.events = trace_dacls.parse_trace(lines, self.opens,
                                                            self.unnamed)

    def below(self, root):
        return [e for e in self.events if trace_dacls.below(e["path"], root)]


def call_host(wine, host, mode, path, trace=True):
    status, stdout, lines = wine.run([WINE, host, "call", str(mode), ansi(path).hex()],
                                     trace)
    call = Call(status, stdout, lines)
    if status != 0 or call.result is None:
        raise Failure("e2e_host call %d %s: exit status %d, output %r"
                      % (mode, path, status, stdout))
    return call


# The named event e2e_host creates before each call of a batch.
CALL_MARK = re.compile(r'^[0-9a-f]+: create_event\(.*name=L"[^"]*setperm-e2e-call-(\d+)"')


def split_calls(label, status, stdout, lines):
    """The calls of one run of e2e_host calls (or cwd), in order: each
    call's output block and the trace from its mark to the next."""
    if status != 0:
        raise Failure("%s: e2e_host exit status %d, output %r" % (label, status, stdout[-400:]))
    blocks = []
    for line in stdout.splitlines(keepends=True):
        if line.startswith(b"call "):
            blocks.append(b"")
        elif blocks:
            blocks[-1] += line
    marks = []
    for index, line in enumerate(lines):
        match = CALL_MARK.match(line)
        if match:
            marks.append((int(match.group(1)), index))
    if [number for number, _ in marks] != list(range(len(blocks))):
        raise Failure("%s: %d calls printed, marks in the trace %s"
                      % (label, len(blocks), [number for number, _ in marks][:20]))
    calls = []
    for number, (_, start) in enumerate(marks):
        end = marks[number + 1][1] if number + 1 < len(marks) else len(lines)
        call = Call(status, blocks[number], lines[start:end])
        if call.result is None:
            raise Failure("%s: call %d printed %r" % (label, number, blocks[number]))
        calls.append(call)
    return calls


def call_batch(wine, host, mode, paths, label):
    """One run of e2e_host calls over paths; a Call per path."""
    status, stdout, lines = wine.run([WINE, host, "calls", str(mode)] +
                                     [ansi(path).hex() for path in paths], trace=True)
    calls = split_calls(label, status, stdout, lines)
    if len(calls) != len(paths):
        raise Failure("%s: %d calls for %d paths" % (label, len(calls), len(paths)))
    return calls


def expect(condition, message, errors):
    if not condition:
        errors.append(message)


def check_out_variables(label, call, expected_result, expected_failed, errors):
    """The result code, the two variables' sentinels and the paths handed
    back (their bytes, in order)."""
    expect(call.result == expected_result,
           "%s: result %s, expected %d" % (label, call.result, expected_result), errors)
    if expected_failed:
        expect(call.array == "written" and call.count == "written",
               "%s: out-variables array %s, count %s; expected both written"
               % (label, call.array, call.count), errors)
        expect(call.handed == len(expected_failed),
               "%s: %s paths handed back, expected %d"
               % (label, call.handed, len(expected_failed)), errors)
        for index in range(max(len(call.failed), len(expected_failed))):
            got = call.failed[index] if index < len(call.failed) else None
            want = expected_failed[index] if index < len(expected_failed) else None
            expect(got == want, "%s: failed path %d is %s, expected %s"
                   % (label, index, got.hex() if got else None,
                      want.hex() if want else None), errors)
    else:
        expect(call.array == "kept" and call.count == "kept",
               "%s: out-variables array %s, count %s; expected both kept"
               % (label, call.array, call.count), errors)


UNTOUCHED_KINDS = ("attributes", "link", "reported")


def check_walk(label, call, visits, grants, errors, dos_root=None, traced=None):
    """Checks a call against the expected walk: result and paths handed
    back, and in the trace every object written once, in walk order, with
    the composition of the DACL Wine reported for it just before. traced
    turns a visit's path (the library's text) into the trace's, when the
    two differ by more than doubled separators."""
    traced = traced or (lambda path: path)
    recorded = [v for v in visits if v.kind != "written"]
    check_out_variables(label, call, SETPERM_FAILED if recorded else SETPERM_OK,
                        [oem(v.path) for v in recorded], errors)

    root = dos_root or traced(visits[0].path)
    events = call.below(root)
    known = {collapse(traced(v.path)): v for v in visits}
    untouched = [v for v in visits if v.kind in UNTOUCHED_KINDS]

    for event in events:
        path = collapse(event["path"])
        visit = known.get(path)
        if visit is None:
            inside = [v for v in untouched
                      if trace_dacls.below(path, collapse(traced(v.path)))]
            expect(False, "%s: %s %s, which the walk must not touch%s"
                   % (label, event["op"], event["path"],
                      " (below %s)" % inside[0].path if inside else ""), errors)
        elif visit.kind in UNTOUCHED_KINDS:
            expect(False, "%s: %s %s, which must be reported without its DACL read "
                   "or written" % (label, event["op"], event["path"]), errors)

    attempts = [e for e in events if e["op"] == "write"]
    expected_attempts = [v for v in visits if v.kind in ("written", "refused")]
    got_order = [collapse(e["path"]) for e in attempts]
    want_order = [collapse(traced(v.path)) for v in expected_attempts]
    if got_order != want_order:
        errors.append("%s: DACL writes in the order\n    %s\n  expected (depth-first "
                      "pre-order)\n    %s" % (label, "\n    ".join(got_order) or "(none)",
                                              "\n    ".join(want_order) or "(none)"))

    last_read = {}
    for index, event in enumerate(events):
        path = collapse(event["path"])
        if event["op"] == "read":
            last_read[path] = event["dacl"]
        if event["op"] != "write" or path not in known:
            continue
        visit = known[path]
        if path not in last_read:
            errors.append("%s: %s written without being read first" % (label, path))
            continue
        want = compose(last_read[path], grants)
        expect(event["dacl"] == want,
               "%s: %s: wrote %s over %s; expected %s"
               % (label, path, sddl(event["dacl"]), sddl(last_read[path]), sddl(want)),
               errors)
        if visit.kind in UNTOUCHED_KINDS:
            continue  # reported above
        ok = event["status"] == "0"
        expect(ok == (visit.kind == "written"),
               "%s: %s: write status %s, expected %s"
               % (label, path, event["status"],
                  "success" if visit.kind == "written" else "a refusal"), errors)

    for visit in visits:
        if visit.kind != "unreadable":
            continue
        mine = [e for e in events if collapse(e["path"]) == collapse(traced(visit.path))]
        expect(any(e["op"] == "open_failed" for e in mine)
               and not any(e["op"] in ("read", "write") for e in mine),
               "%s: %s: expected a refused open and no read or write, trace has %s"
               % (label, visit.path, [e["op"] for e in mine]), errors)


def finish(errors):
    if errors:
        raise Failure("\n".join(errors))


# ------------------------------------------------------------ scenarios

NESTED_TREE = [
    ".hidden.txt", "Alpha/", "Alpha/beta.txt", "Alpha/Gamma/", "Alpha/Gamma/delta.txt",
    "Alpha/Gamma/empty/", "b.txt", "C.txt", "Café/", "Café/menu.txt", "zeta.txt",
]


class Context:
    def __init__(self, args):
        self.args = args
        self.work = os.path.abspath(args.work)
        self.wine = Wine(os.path.join(self.work, "prefix"))
        self.host = os.path.join(args.bin, "e2e_host.exe")
        self.tool = os.path.join(args.bin, "setperm.exe")

    def tree(self, name):
        """A fresh directory for a scenario's tree: (unix path, DOS path)."""
        unix = self.wine.drive_c("e2e", name)
        return unix, "C:\\e2e\\" + name

    def renamed_host(self, name):
        """e2e_host.exe under another name, beside a copy of setperm.dll,
        for the per-program Wine settings (AppDefaults)."""
        directory = os.path.join(self.work, "hosts")
        os.makedirs(directory, exist_ok=True)
        shutil.copy2(os.path.join(self.args.bin, "setperm.dll"), directory)
        target = os.path.join(directory, name)
        shutil.copy2(self.host, target)
        return target


def prefix_setup(wine):
    # The NT 4 and Windows 98 runs use renamed copies of the host program,
    # each with its own version setting.
    for name, version in (("e2e_host_nt40.exe", "nt40"), ("e2e_host_win98.exe", "win98")):
        key = "HKCU\\Software\\Wine\\AppDefaults\\" + name
        if wine.quiet([WINE, "reg", "add", key, "/v", "Version", "/d", version, "/f"]) != 0:
            raise Failure("reg add %s failed" % key)


def scenario_prefix(ctx):
    ctx.wine.ensure(prefix_setup)


def nested_tree_run(ctx, name, modes):
    errors = []
    for mode in modes:
        unix, dos = ctx.tree(name)
        make_tree(unix, NESTED_TREE)
        visits = expected_walk(unix, dos)
        call = call_host(ctx.wine, ctx.host, mode, dos)
        check_walk("mode %d" % mode, call, visits, rule_set(mode), errors)
        if mode == 0:
            # One object spelled out, beside the computed expectation:
            # Wine reports LocalSystem with full access, which limits its grant.
            first = [e for e in call.below(dos) if e["op"] == "write"][:1]
            expect(bool(first) and sddl(first[0]["dacl"]) ==
                   "D:(A;OICI;0x1200A9;;;AU)(A;OICI;0x101F01FF;;;BA)"
                   "(A;OICI;0x1F01FF;;;SY)",
                   "mode 0: the root's DACL is %s" %
                   (sddl(first[0]["dacl"]) if first else "not written"), errors)
    finish(errors)


def scenario_standard_tree(ctx):
    nested_tree_run(ctx, "standard_tree", [0])


def scenario_admins_only_tree(ctx):
    nested_tree_run(ctx, "admins_only_tree", [1])


def scenario_other_modes(ctx):
    # Every mode but 1 is the standard one.
    nested_tree_run(ctx, "other_modes", [2, -1, 2147483647, -2147483648])


def scenario_single_file(ctx):
    errors = []
    unix, dos = ctx.tree("single_file")
    make_tree(unix, ["a.txt", "b.txt"])
    target = os.path.join(unix, "b.txt")
    for mode in (0, 1):
        call = call_host(ctx.wine, ctx.host, mode, dos + "\\b.txt")
        visits = [Visit(dos + "\\b.txt", target, "written")]
        check_walk("mode %d" % mode, call, visits, rule_set(mode), errors, dos_root=dos)
    finish(errors)


def check_nothing_touched(label, call, root, errors):
    events = [e for e in call.events if e["op"] in ("read", "write")]
    below = call.below(root)
    expect(not below, "%s: the trace shows %s" % (
        label, ["%s %s" % (e["op"], e["path"]) for e in below]), errors)
    writes = [e for e in events if e["op"] == "write"]
    expect(not writes, "%s: DACLs written: %s" % (
        label, [e["path"] for e in writes]), errors)


def scenario_missing_path(ctx):
    errors = []
    unix, dos = ctx.tree("missing_path")
    make_tree(unix, ["present.txt"])
    rows = [
        ("missing file in an existing directory", dos + "\\absent.txt", SETPERM_NOT_FOUND),
        # The parent is missing too: the attribute query fails with
        # ERROR_PATH_NOT_FOUND, which is not "not found" for the library.
        ("missing parent", dos + "\\absent\\child.txt", SETPERM_FAILED),
    ]
    for label, path, result in rows:
        call = call_host(ctx.wine, ctx.host, 0, path)
        check_out_variables(label, call, result, [], errors)
        check_nothing_touched(label, call, dos, errors)
    finish(errors)


def scenario_nt40_mask(ctx):
    errors = []
    unix, dos = ctx.tree("nt40_mask")
    make_tree(unix, ["sub/", "sub/a.txt", "b.txt"])
    host = ctx.renamed_host("e2e_host_nt40.exe")
    call = call_host(ctx.wine, host, 0, dos)
    check_walk("nt40", call, expected_walk(unix, dos), rule_set(0, nt4=True), errors)
    writes = [e for e in call.below(dos) if e["op"] == "write"]
    expect(writes and writes[0]["dacl"] and writes[0]["dacl"][0]["sid"] == AU
           and writes[0]["dacl"][0]["mask"] == READ_EXECUTE_NT4,
           "nt40: Authenticated Users not granted 0xA01200A9: %s"
           % (sddl(writes[0]["dacl"]) if writes else "nothing written"), errors)
    finish(errors)


def scenario_win98_no_change(ctx):
    errors = []
    unix, dos = ctx.tree("win98_no_change")
    make_tree(unix, ["sub/", "sub/a.txt", "b.txt"])
    host = ctx.renamed_host("e2e_host_win98.exe")
    call = call_host(ctx.wine, host, 0, dos)
    check_out_variables("win98 tree", call, SETPERM_OK, [], errors)
    check_nothing_touched("win98 tree", call, dos, errors)
    # The existence check comes before the platform probe.
    call = call_host(ctx.wine, host, 0, dos + "\\absent.txt")
    check_out_variables("win98 missing path", call, SETPERM_NOT_FOUND, [], errors)
    check_nothing_touched("win98 missing path", call, dos, errors)
    finish(errors)


def scenario_fifo_in_tree(ctx):
    errors = []
    unix, dos = ctx.tree("fifo_in_tree")
    make_tree(unix, ["a.txt", "sub/", "fifo:sub/tubé", "sub/z.txt", "zz/", "zz/last.txt"])
    visits = expected_walk(unix, dos)
    expect([v.kind for v in visits].count("attributes") == 1,
           "fifo: the model lost the FIFO: %s" % visits, errors)
    call = call_host(ctx.wine, ctx.host, 0, dos)
    check_walk("fifo", call, visits, rule_set(0), errors)
    # The FIFO's name in code page 437: e acute is byte 82.
    expect(call.failed == [ansi(dos) + b"\\sub\\tub\x82"],
           "fifo: handed back %s" % [p.hex() for p in call.failed], errors)
    finish(errors)


def scenario_trailing_backslash(ctx):
    errors = []
    unix, dos = ctx.tree("trailing_backslash")
    make_tree(unix, ["a.txt", "fifo:pipé", "sub/", "sub/b.txt"])
    # The library appends its separator to the caller's path as given: the
    # children of "dir\" are "dir\\name", and are recorded so. Wine's trace
    # shows them with one separator.
    visits = expected_walk(unix, dos + "\\")
    call = call_host(ctx.wine, ctx.host, 0, dos + "\\")
    check_walk("trailing backslash", call, visits, rule_set(0), errors, dos_root=dos)
    expect(call.failed == [ansi(dos) + b"\\\\pip\x82"],
           "trailing backslash: handed back %s" % [p.hex() for p in call.failed], errors)
    finish(errors)


def scenario_directory_symlink(ctx):
    errors = []
    unix, dos = ctx.tree("directory_symlink")
    outside_unix, outside_dos = ctx.tree("directory_symlink_target")
    make_tree(outside_unix, ["inside.txt", "deeper/", "deeper/x.txt"])
    make_tree(unix, ["a.txt", "link:link:" + outside_unix, "sub/", "sub/b.txt"])
    visits = expected_walk(unix, dos)
    call = call_host(ctx.wine, ctx.host, 0, dos)
    check_walk("symlink", call, visits, rule_set(0), errors)
    touched = call.below(outside_dos)
    expect(not touched, "symlink: the link's target was touched: %s"
           % ["%s %s" % (e["op"], e["path"]) for e in touched], errors)
    expect(call.failed == [ansi(dos) + b"\\link"],
           "symlink: handed back %s" % [p.hex() for p in call.failed], errors)
    finish(errors)


def reachable(path, user):
    """True when every directory down to path lets the user pass."""
    path = os.path.abspath(path)
    while True:
        info = os.stat(path)
        if info.st_uid == user.pw_uid:
            allowed = info.st_mode & stat.S_IXUSR
        elif info.st_gid == user.pw_gid:
            allowed = info.st_mode & stat.S_IXGRP
        else:
            allowed = info.st_mode & stat.S_IXOTH
        if not allowed:
            return False
        if path == os.path.dirname(path):
            return True
        path = os.path.dirname(path)


def scenario_non_root_user(ctx):
    if os.geteuid() != 0:
        raise Skip("needs root to create the test user and root-owned files")
    if shutil.which("runuser") is None:
        raise Skip("runuser is missing")
    try:
        pwd.getpwnam(E2E_USER)
    except KeyError:
        subprocess.check_call(["useradd", "--system", "--user-group", "--no-create-home",
                               "--home-dir", "/nonexistent", "--shell",
                               "/usr/sbin/nologin", E2E_USER])
    user = pwd.getpwnam(E2E_USER)
    base = os.path.join(ctx.work, "user")
    if not reachable(ctx.work, user):
        # A build tree below a private directory (such as /root): the
        # user's prefix goes to the temporary directory instead.
        tag = hashlib.sha1(ctx.work.encode()).hexdigest()[:12]
        base = os.path.join(tempfile.gettempdir(), "setperm-e2e-" + tag)
    wine = Wine(os.path.join(base, "prefix"), user=E2E_USER)
    wine.ensure()

    # The programs must be readable by the user: a copy in its prefix.
    programs = wine.drive_c("e2e-programs")
    os.makedirs(programs, exist_ok=True)
    for name in ("setperm.dll", "e2e_host.exe"):
        shutil.copy2(os.path.join(ctx.args.bin, name), programs)
        os.chmod(os.path.join(programs, name), 0o755)

    unix = wine.drive_c("e2e", "non_root_user")
    dos = "C:\\e2e\\non_root_user"
    make_tree(unix, ["mine.txt", "mysub/", "mysub/inner.txt", "root.txt", "rootdir/",
                     "rootdir/hidden.txt", "rootopen/", "rootopen/user-inside.txt"])
    uid, gid = user.pw_uid, user.pw_gid
    for relative in ("", "mine.txt", "mysub", "mysub/inner.txt", "rootopen/user-inside.txt"):
        os.lchown(os.path.join(unix, relative) if relative else unix, uid, gid)
    os.chmod(os.path.join(unix, "rootdir"), 0o700)
    os.makedirs(os.path.dirname(unix), exist_ok=True)
    os.chown(os.path.dirname(unix), uid, gid)

    def classify(path):
        info = os.lstat(path)
        if info.st_uid == uid:
            return "written"
        # Another user's directory without read and search rights for
        # others cannot be opened at all, so not even its size is read.
        if stat.S_ISDIR(info.st_mode) and (info.st_mode & 0o005) != 0o005:
            return "unreadable"
        return "refused"

    visits = expected_walk(unix, dos, classify)
    errors = []
    expect([v.path[len(dos):] for v in visits if v.kind != "written"] ==
           ["\\root.txt", "\\rootdir", "\\rootopen"],
           "non-root: the model's failures are %s" % visits, errors)
    call = call_host(wine, os.path.join(programs, "e2e_host.exe"), 0, dos)
    check_walk("non-root", call, visits, rule_set(0), errors)
    finish(errors)


def read_cross_check(path):
    scenario = {"tree": [], "writes": [], "failed": [], "existing": {}}
    with open(path, encoding="utf-8") as handle:
        for number, line in enumerate(handle, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            word, _, rest = line.partition(" ")
            if word == "mode":
                scenario["mode"] = int(rest)
            elif word == "existing":
                kind, _, dacl = rest.partition(" ")
                scenario["existing"][kind] = dacl
            elif word in ("dir", "file", "fifo"):
                scenario["tree"].append((word, rest))
            elif word == "write":
                where, _, dacl = rest.partition(" ")
                scenario["writes"].append((where, dacl))
            elif word == "failed":
                scenario["failed"].append(bytes.fromhex(rest))
            elif word == "result":
                scenario["result"] = int(rest)
            else:
                raise Failure("%s line %d: unknown row %r" % (path, number, line))
    return scenario


def scenario_cross_check(ctx):
    scenario = read_cross_check(os.path.join(ctx.args.source, "tests", "data",
                                             "cross_check.txt"))
    unix, dos = ctx.tree("cross_check")
    entries = []
    for kind, where in scenario["tree"]:
        if where == ".":
            continue
        entries.append({"dir": where + "/", "file": where, "fifo": "fifo:" + where}[kind])
    make_tree(unix, entries)
    call = call_host(ctx.wine, ctx.host, scenario["mode"], dos)

    errors = []
    check_out_variables("cross-check", call, scenario["result"],
                        [ansi(dos) + suffix for suffix in scenario["failed"]], errors)
    kinds = {collapse(dos if where == "." else dos + "\\" + where.replace("/", "\\")): kind
             for kind, where in scenario["tree"]}
    written = []
    last_read = {}
    for event in call.below(dos):
        path = collapse(event["path"])
        if event["op"] == "read":
            last_read[path] = event["dacl"]
        elif event["op"] == "write":
            relative = "." if path == dos else path[len(dos) + 1:].replace("\\", "/")
            written.append((relative, sddl(event["dacl"])))
            existing = scenario["existing"]["dir" if kinds.get(path) == "dir" else "file"]
            expect(sddl(last_read.get(path)) == existing,
                   "cross-check: Wine reported %s for %s, not the existing DACL %s of "
                   "cross_check.txt" % (sddl(last_read.get(path)), relative, existing),
                   errors)
    # The trace's names decode to the platform's UTF-16 units, so the
    # combining accent compares as written in the file.
    expect(written == scenario["writes"],
           "cross-check: writes\n    %s\n  expected\n    %s" % (
               "\n    ".join("%s %s" % row for row in written),
               "\n    ".join("%s %s" % row for row in scenario["writes"])), errors)
    finish(errors)


def scenario_codepage_table(ctx):
    table = os.path.join(ctx.args.source, "tests", "data", "codepage_table.txt")
    status, stdout, _ = ctx.wine.run([WINE, ctx.host, "codepages", table], trace=False)
    if status != 0:
        raise Failure("e2e_host codepages: exit status %d: %r" % (status, stdout))
    got = stdout.decode("ascii").replace("\r\n", "\n").splitlines()
    with open(table, encoding="ascii") as handle:
        want = [line.rstrip("\n") for line in handle
                if line.strip() and not line.startswith("#")]
    errors = []
    for index in range(max(len(got), len(want))):
        row = want[index] if index < len(want) else "(none)"
        seen = got[index] if index < len(got) else "(none)"
        expect(row == seen, "row %d: table says %r, Wine says %r" % (index, row, seen),
               errors)
    finish(errors)


# ---------------------------------------------------- setperm.exe


def run_emulated(ctx, argv):
    """Runs a program through the build's Wine runner; (status, stdout
    bytes with "\\r\\n" as "\\n", stderr text)."""
    result = subprocess.run(ctx.args.emulator + argv, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    return (result.returncode, result.stdout.replace(b"\r\n", b"\n"),
            result.stderr.decode("utf-8", "replace").replace("\r\n", "\n"))


def z_path(unix):
    return "Z:" + os.path.abspath(unix).replace("/", "\\")


def scenario_tool_arguments(ctx):
    if not ctx.args.emulator:
        raise Skip("no emulator given")
    root = os.path.join(ctx.work, "tool")
    make_tree(root, ["a.txt"])
    path = z_path(root)
    rows = [
        ("help", ["--help"], 0, "usage: setperm"),
        ("no path", [], 10, "no PATH given"),
        ("two paths", [path, path], 10, "only one PATH"),
        ("mode without number", ["--mode"], 10, "--mode needs a number"),
        ("mode not a number", ["--mode", "2x", path], 10, "whole number"),
        ("mode out of range", ["--mode", "2147483648", path], 10, "whole number"),
        ("two modes", ["--admins-only", "--mode", "2", path], 10, "more than one mode"),
        ("unknown option", ["--recursive", path], 10, "unknown option --recursive"),
        ("empty path", [""], 10, "PATH is empty"),
        ("outside ANSI", [path + "\\\u0416"], 10, "outside the ANSI code page"),
        ("not found", [path + "\\absent.txt"], 1,
         "0 objects failed, result 1 (SETPERM_NOT_FOUND)"),
        ("missing parent", [path + "\\absent\\x"], 3,
         "0 objects failed, result 3 (SETPERM_FAILED)"),
    ]
    errors = []
    for label, argv, want_status, want_text in rows:
        status, stdout, stderr = run_emulated(ctx, [ctx.tool] + argv)
        text = stdout.decode("latin-1") + stderr
        expect(status == want_status and want_text in text,
               "%s: exit status %d, output %r; expected status %d and %r"
               % (label, status, text, want_status, want_text), errors)
    finish(errors)


def scenario_tool_library(ctx):
    if not ctx.args.emulator:
        raise Skip("no emulator given")
    errors = []
    root = os.path.join(ctx.work, "tool-library")
    make_tree(root, ["a.txt"])
    rows = [
        ("no setperm.dll beside it", None, 11, "cannot load"),
        ("setperm.dll without the export", os.path.join(ctx.args.stub, "setperm.dll"), 12,
         "has no export setPermissions"),
    ]
    for index, (label, dll, want_status, want_text) in enumerate(rows):
        directory = os.path.join(ctx.work, "tool-library-%d" % index)
        if os.path.exists(directory):
            shutil.rmtree(directory)
        os.makedirs(directory)
        shutil.copy2(ctx.tool, directory)
        if dll:
            shutil.copy2(dll, directory)
        status, stdout, stderr = run_emulated(
            ctx, [os.path.join(directory, "setperm.exe"), z_path(root)])
        text = stdout.decode("latin-1") + stderr
        expect(status == want_status and want_text in text,
               "%s: exit status %d, output %r; expected status %d and %r"
               % (label, status, text, want_status, want_text), errors)
    finish(errors)


def scenario_tool_tree(ctx):
    """setperm.exe as the README shows it: on a tree with a FIFO, in each
    mode option, printing the failed path's bytes and the summary."""
    errors = []
    rows = [("standard", [], 0), ("--admins-only", ["--admins-only"], 1),
            ("--mode 1", ["--mode", "1"], 1), ("--mode -5", ["--mode", "-5"], -5)]
    for label, options, mode in rows:
        unix, dos = ctx.tree("tool_tree")
        make_tree(unix, ["a.txt", "Café/", "fifo:Café/queue-é", "Café/menu.txt"])
        visits = expected_walk(unix, dos)
        status, stdout, lines = ctx.wine.run([WINE, ctx.tool] + options + [dos], trace=True)
        failed_path = oem(dos + "\\Café\\queue-é")
        want = failed_path + b"\r\n1 object failed, result 3 (SETPERM_FAILED)\r\n"
        expect(status == SETPERM_FAILED and stdout == want,
               "%s: exit status %d, output %r; expected %d and %r"
               % (label, status, stdout, SETPERM_FAILED, want), errors)
        objects, events = trace_dacls.parse_trace(lines)
        attempts = [collapse(e["path"]) for e in events
                    if e["op"] == "write" and trace_dacls.below(e["path"], dos)]
        expect(attempts == [collapse(v.path) for v in visits if v.kind == "written"],
               "%s: writes %s" % (label, attempts), errors)
        for event in events:
            if event["op"] == "write" and trace_dacls.below(event["path"], dos):
                want = compose(last_read_before(events, event), rule_set(mode))
                expect(event["dacl"] == want, "%s: %s: wrote %s, expected %s" % (
                    label, event["path"], sddl(event["dacl"]), sddl(want)), errors)
    finish(errors)


def last_read_before(events, write):
    dacl = None
    for event in events:
        if event is write:
            break
        if event["op"] == "read" and collapse(event["path"]) == collapse(write["path"]):
            dacl = event["dacl"]
    return dacl


SCENARIOS = {
    "prefix": scenario_prefix,
    "standard_tree": scenario_standard_tree,
    "admins_only_tree": scenario_admins_only_tree,
    "other_modes": scenario_other_modes,
    "single_file": scenario_single_file,
    "missing_path": scenario_missing_path,
    "nt40_mask": scenario_nt40_mask,
    "win98_no_change": scenario_win98_no_change,
    "fifo_in_tree": scenario_fifo_in_tree,
    "trailing_backslash": scenario_trailing_backslash,
    "directory_symlink": scenario_directory_symlink,
    "non_root_user": scenario_non_root_user,
    "cross_check": scenario_cross_check,
    "codepage_table": scenario_codepage_table,
    "tool_arguments": scenario_tool_arguments,
    "tool_library": scenario_tool_library,
    "tool_tree": scenario_tool_tree,
}


def main():
    global trace_dacls
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    parser.add_argument("--bin", required=True, help="setperm.dll, setperm.exe, e2e_host.exe")
    parser.add_argument("--stub", required=True, help="a setperm.dll without the export")
    parser.add_argument("--work", required=True, help="prefixes and scratch files")
    parser.add_argument("--source", required=True, help="the source tree")
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    parser.add_argument("emulator", nargs="*", help="after --: the Wine runner")
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(args.source, "tools"))
    import trace_dacls as module
    trace_dacls = module

    ctx = Context(args)
    started = time.monotonic()
    try:
        if args.scenario not in ("tool_arguments", "tool_library"):
            # Every traced run stops the prefix's server first: runs from
            # two test processes at once would stop each other's. CTest
            # serialises its own; the lock covers separate invocations.
            os.makedirs(ctx.work, exist_ok=True)
            lock = open(os.path.join(ctx.work, "prefix.lock"), "w")
            fcntl.flock(lock, fcntl.LOCK_EX)
            ctx.wine.ensure(prefix_setup)
        SCENARIOS[args.scenario](ctx)
    except Skip as reason:
        print("skipped: %s" % reason)
        return SKIP
    except Failure as failure:
        print("FAILED %s:\n%s" % (args.scenario, failure))
        return 1
    print("%s passed in %.1f s" % (args.scenario, time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
