#!/usr/bin/env python3
"""End-to-end tests of the real setperm.dll under Wine.

    e2e_test.py --bin DIR --stub DIR --work DIR --source DIR [--wine LOADER]
                [--slot N] SCENARIO [-- EMULATOR...]

Each scenario builds real trees in a Wine prefix of its own, runs a host
program under Wine (e2e_host.exe, which loads setperm.dll, or setperm.exe,
which links the library)
with WINEDEBUG=+server, and checks what the library did against Wine's
server trace (read with tools/trace_dacls.py): which objects were written,
in which order, with which DACL, and what was handed back.

Wine's server writes the trace, so a traced run needs a server of its own:
every traced run stops the prefix's server first and stops it again once
the program has ended (the trace is then complete). The scenarios that
trace use the prefix of their slot N (default 0) and must not run at the
same time as another scenario of that slot (CTest: RESOURCE_LOCK); slot
0's prefix is WORK/prefix, the one nsis_test.py, utf8_test.py and
inno_test.py share, slot N's WORK/slot-N/prefix, so scenarios of different slots run side by
side, each prefix with its own server. The command-line scenarios that need
no trace run through EMULATOR (the build's Wine runner) instead. LOADER is Wine's loader for the build's word size:
wine64 for x64 (the default), wine for x86.

The attack scenarios (swap_attacks, hard_link_out, device_names,
relative_path_cwd, file_links, file_links_real_tree) check twice that
nothing outside the tree was rewritten: in the trace, no DACL written
through a handle whose open names an object
outside the tree (a name relative to a directory handle counts as that
handle's name and the entry's) nor through a handle no open named; and on
the Unix side, every object outside keeps its mode bits, since Wine turns a
DACL write into a change of mode. The trace alone cannot tell: an entry
opened relative to a directory that was moved away carries the trace name
of where the directory was.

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
- A symbolic link to a file looks like a plain file under Wine: listed
  without the reparse-point attribute, with its target's identity, and
  opened through to its target even with FILE_OPEN_REPARSE_POINT (Windows
  would show the attribute and open the link). Only the native name of the
  handle opened, its target's, tells it, and the library records it there
  (file_links, file_links_real_tree).
- Wine does not list the names of a file (FileHardLinkInformation): every
  file with more than one name is reported, even when all its names are
  in the tree, where Windows would rewrite it.
- Wine keeps a handle's object when its directory is moved (opens relative
  to a directory handle go through the directory itself), but its server
  names the opened object after the path it had: while that path leads
  nowhere, the object's information cannot be read and it is reported.
- In a prefix, dosdevices/com1 leads to the host's /dev/ttyS0 and is made
  again whenever the prefix's services start: the scenario with files named
  as devices starts them first, then points every device link at a scratch
  file, and checks the links before and after the call.
- An object's information (GetFileInformationByHandle, whose volume query
  goes through Wine's mount manager) costs more the deeper the object lies:
  measured about 0.3 ms at depth 0, 1.4 ms at 100, 19 ms at 500 and 69 ms at
  1,000, so the 1,000-level chain takes about 40 s.
- The trace collapses doubled backslashes; the library's own paths keep them.

Exit status: 0 passed, 1 failed, 77 skipped.
"""

import argparse
import ctypes
import fcntl
import hashlib
import os
import pwd
import re
import select
import shlex
import shutil
import struct
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unicodedata

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(SOURCE, "tools"))
from make_tree import build as make_tree, remove as remove_tree  # noqa: E402

SKIP = 77
WINE = "/usr/lib/wine/wine64"  # the loader; --wine sets another
# Sets up, serves and stops the prefixes, and tames their device links.
WINE_PREFIX = os.path.normpath(os.path.join(SOURCE, "cmake", "wine-prefix.sh"))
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
    """One prefix, run as root or as another user. The prefix, its server and
    its device links are handled by cmake/wine-prefix.sh."""

    def __init__(self, prefix, user=None):
        self.prefix = prefix
        self.user = user
        self.home = os.path.join(os.path.dirname(prefix), "home") if user else None
        # Another user may not reach the source tree: that user runs a copy
        # of the helper beside its prefix (made by ensure).
        self.helper = (os.path.join(os.path.dirname(prefix), "wine-prefix.sh") if user
                       else WINE_PREFIX)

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

    def prefix_command(self, command, *arguments, capture=False, timeout=120):
        """Runs cmake/wine-prefix.sh COMMAND on this prefix; returns its exit
        status, and with capture its stdout and stderr too."""
        argv, env = self.command([self.helper, command, self.prefix] + list(arguments))
        pipe = subprocess.PIPE if capture else subprocess.DEVNULL
        result = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=pipe,
                                stderr=pipe if capture else None, timeout=timeout)
        if capture:
            return result.returncode, result.stdout.decode(), result.stderr.decode()
        return result.returncode

    def stop(self):
        """Stops the prefix's server and waits for it to exit."""
        self.prefix_command("stop")

    def wait(self):
        """Waits until the prefix's server exits (a traced server flushes its
        trace then)."""
        self.prefix_command("wait")

    def tame_devices(self, scratch):
        """Points every device link of the prefix at a scratch file of its
        own; returns {name: scratch file}."""
        status, out, err = self.prefix_command("tame-devices", scratch, capture=True)
        if status != 0:
            raise Failure("wine-prefix.sh tame-devices failed: %s" % err.strip())
        return dict(line.split(" ", 1) for line in out.splitlines())

    def quiet(self, argv, debug="-all"):
        """Runs a program with all output discarded."""
        argv, env = self.command(argv, debug)
        return subprocess.call(argv, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               timeout=300)

    def run(self, argv, trace):
        """Runs a program in a server of its own; returns the exit status,
        stdout (bytes) and the server trace (lines; empty without trace).
        Output goes to files: the prefix's services, which the program
        starts, inherit them, and a pipe would stay open until they exit."""
        self.stop()
        argv, env = self.command(argv, "+server" if trace else "-all")
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            try:
                status = subprocess.call(argv, env=env, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=err, timeout=300)
            except subprocess.TimeoutExpired:
                self.stop()
                raise Failure("%s did not finish within 300 s" % argv)
            # The server has written the trace and flushes it as it exits;
            # stopped now, as it would otherwise outlive the program's
            # services by seconds.
            self.stop()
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
        self.stop()
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            server = self.start_traced_server(err)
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
                self.stop()
                server.wait(timeout=120)
            out.seek(0)
            err.seek(0)
            stdout = out.read()
            lines = err.read().decode("utf-8", "surrogateescape").splitlines()
        return status, stdout, lines

    def start_traced_server(self, trace):
        """Starts the prefix's server by hand with its trace on, writing the
        trace to the file trace, and returns its process once it listens: a
        program started before that would start an untraced server of its
        own, and this one would then give up."""
        argv, env = self.command([self.helper, "server", self.prefix, "-f", "-p", "-d1"])
        before = self.server_socket()
        server = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=trace)
        deadline = time.monotonic() + 120
        while True:
            if server.poll() is not None:
                raise Failure("the traced wineserver exited at once (status %d)"
                              % server.returncode)
            now = self.server_socket()
            if now is not None and now != before:
                return server
            if time.monotonic() > deadline:
                server.kill()
                raise Failure("the traced wineserver made no socket within 120 s")
            time.sleep(0.05)

    def server_socket(self):
        """The identity of the prefix's server socket, or None when there is
        none. Wine puts it in a directory named after the prefix's device and
        inode, below /tmp/.wine-UID of the prefix's owner, or (Debian) below
        the temporary directory that the prefix's file "wineserver" names."""
        info = os.stat(self.prefix)
        bases = ["/tmp/.wine-%d" % info.st_uid]
        try:
            with open(os.path.join(self.prefix, "wineserver")) as handle:
                name = handle.read().strip()
            bases = [os.path.join(root, name) for root in ("/tmp", tempfile.gettempdir())]
        except OSError:
            pass
        for base in bases:
            socket = os.path.join(base, "server-%x-%x" % (info.st_dev, info.st_ino), "socket")
            try:
                found = os.stat(socket)
            except OSError:
                continue
            return found.st_ino, found.st_mtime_ns
        return None

    def ensure(self, setup=None):
        """Creates the prefix on first use, then runs setup; leaves no server
        running."""
        marker = os.path.join(self.prefix, ".setperm-e2e-ready")
        if self.user:
            owner = pwd.getpwnam(self.user)
            if os.path.isdir(self.prefix) and os.stat(self.prefix).st_uid != owner.pw_uid:
                shutil.rmtree(os.path.dirname(self.prefix))
            for directory in (os.path.dirname(self.prefix), self.home):
                os.makedirs(directory, exist_ok=True)
                os.chown(directory, owner.pw_uid, owner.pw_gid)
            shutil.copy2(WINE_PREFIX, self.helper)
            os.chmod(self.helper, 0o755)
        if os.path.exists(marker):
            return
        os.makedirs(os.path.dirname(self.prefix), exist_ok=True)
        started = time.monotonic()
        try:
            if self.prefix_command("ensure", WINE, timeout=300) != 0:
                raise Failure("wine-prefix.sh ensure failed for %s" % self.prefix)
            if setup:
                setup(self)
        finally:
            self.stop()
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
                   more than one name, at the first of them the walk meets)
      passed       passed over without a report, its DACL neither read nor
                   written (another name of a file met before)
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


# What setperm.exe says of each kind of object left alone under Wine. A
# FIFO is listed but NtQueryInformationFile fails on it with
# STATUS_INVALID_PARAMETER; a file of another user refuses the open for a
# rewrite, and another user's closed directory the open for listing too.
TOOL_REASONS = {
    "link": "not changed (a link)",
    "attributes": "not changed (could not be queried, error 87)",
    "refused": "not changed (access denied, error 5)",
    "unreadable": "not changed (access denied, error 5)",
    "reported": "not changed (its other names could not be read)",
}
RESULT_NAMES = {SETPERM_OK: "SETPERM_OK", SETPERM_NOT_FOUND: "SETPERM_NOT_FOUND",
                SETPERM_NO_MEMORY: "SETPERM_NO_MEMORY", SETPERM_FAILED: "SETPERM_FAILED"}


def tool_output(visits, encode):
    """What setperm.exe prints on stdout for a walk the model gives: a line
    per object left alone, with its reason, then the summary; lines end in
    "\r\n", paths are encoded with encode."""
    out = b""
    for visit in visits:
        if visit.kind in ("written", "passed"):
            continue
        out += b"setperm: " + TOOL_REASONS[visit.kind].encode("ascii") + b": "
        out += encode(visit.path) + b"\r\n"
    changed = sum(1 for v in visits if v.kind == "written")
    left = sum(1 for v in visits if v.kind not in ("written", "passed"))
    result = SETPERM_FAILED if left else SETPERM_OK
    out += b"%d object%s changed, %d left alone, result %d (%s)\r\n" % (
        changed, b"" if changed == 1 else b"s", left, result,
        RESULT_NAMES[result].encode("ascii"))
    return out


def rule_set(mode, nt4=False):
    """The grants of a mode, in order: (SID, mask)."""
    grants = [(BA, FULL_CONTROL), (SY, FULL_CONTROL)]
    if mode != 1:
        grants.insert(0, (AU, READ_EXECUTE_NT4 if nt4 else READ_EXECUTE))
    return grants


ALLOW_TYPES = (0, 5)
# The conditional denies, denied-callback (10) and denied-callback-object
# (12), count as denies whose condition holds.
DENY_TYPES = (1, 6, 10, 12)


def denied_by(mask):
    """The rights a deny names: every right for a mask of 0 or one that holds
    GENERIC_ALL."""
    return 0xFFFFFFFF if mask == 0 or mask & GENERIC_ALL else mask


def summarize(dacl):
    """The existing DACL folded into one entry per SID: [type, mask, sid,
    denied] of the governing ACE, in the order of each SID's first ACE, with
    every right a deny of the SID named."""
    entries = []
    for ace in dacl or []:
        kind, mask, sid = ace["type"], ace["mask"], ace["sid"]
        entry = next((e for e in entries if e[2] == sid), None)
        if entry is not None and kind in DENY_TYPES:
            entry[3] |= denied_by(mask)
        if entry is None:
            denied = denied_by(mask) if kind in DENY_TYPES else 0
            if kind in DENY_TYPES and mask == GENERIC_ALL:
                mask = 0
            entries.append([kind, mask, sid, denied])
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
            mask &= ~entry[3]
        # An account left with nothing keeps its entry with mask 0.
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


UNTOUCHED_KINDS = ("attributes", "link", "reported", "passed")


def check_walk(label, call, visits, grants, errors, dos_root=None, traced=None,
               encode=oem):
    """Checks a call against the expected walk: result and paths handed
    back (in the bytes encode gives), and in the trace every object written
    once, in walk order, with the composition of the DACL Wine reported for
    it just before. traced turns a visit's path (the library's text) into
    the trace's, when the two differ by more than doubled separators."""
    traced = traced or (lambda path: path)
    recorded = [v for v in visits if v.kind not in ("written", "passed")]
    check_out_variables(label, call, SETPERM_FAILED if recorded else SETPERM_OK,
                        [encode(v.path) for v in recorded], errors)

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
        # The directory of this slot's prefix and of what its scenarios put
        # beside it (renamed hosts, device scratch files, the lock).
        self.slot = (self.work if args.slot == 0
                     else os.path.join(self.work, "slot-%d" % args.slot))
        self.wine = Wine(os.path.join(self.slot, "prefix"))
        self.host = os.path.join(args.bin, "e2e_host.exe")
        self.tool = os.path.join(args.bin, "setperm.exe")

    def tree(self, name):
        """A fresh directory for a scenario's tree: (unix path, DOS path)."""
        unix = self.wine.drive_c("e2e", name)
        return unix, "C:\\e2e\\" + name

    def renamed_host(self, name):
        """e2e_host.exe under another name, beside a copy of setperm.dll,
        for the per-program Wine settings (AppDefaults)."""
        directory = os.path.join(self.slot, "hosts")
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


def utf16(path):
    return path.encode("utf-16-le")


def call_wide_host(wine, host, mode, path):
    """One call of e2e_host wcall: setPermissionsW on path."""
    status, stdout, lines = wine.run([WINE, host, "wcall", str(mode), utf16(path).hex()],
                                     trace=True)
    call = Call(status, stdout, lines)
    if status != 0 or call.result is None:
        raise Failure("e2e_host wcall %d %r: exit status %d, output %r"
                      % (mode, path, status, stdout))
    return call


# Names no legacy code page holds: Cyrillic, CJK, and characters outside the
# Basic Multilingual Plane (surrogate pairs in UTF-16).
WIDE_ROOT = "wide-\u0414\u0430\u043d\u043d\u044b\u0435"  # Данные
WIDE_TREE = [
    "\u30c7\u30fc\u30bf/",                      # データ
    "\u30c7\u30fc\u30bf/\u6587\u4ef6.txt",      # 文件.txt
    "fifo:\u30c7\u30fc\u30bf/\u7ba1\u9053",     # a FIFO: 管道
    "\U0001F600/",                              # 😀
    "\U0001F600/smile.txt",
    "fifo:\U0001F600/\U0001F389",               # a FIFO: 🎉
    "plain.txt",
]


def scenario_wide_entry(ctx):
    """setPermissionsW on names outside every legacy code page: the walk
    and its writes as through the ANSI export, a link to outside left alone,
    the FIFOs and the link handed back as the exact UTF-16 of their paths;
    a single file in the admins-only mode; a missing path."""
    errors = []
    unix, dos = ctx.tree(WIDE_ROOT)
    outside_unix, outside_dos = ctx.tree("wide-outside-\u5916")
    make_tree(outside_unix, ["inside.txt"])
    make_tree(unix, WIDE_TREE + ["link:\u30ea\u30f3\u30af:" + outside_unix])  # リンク
    visits = expected_walk(unix, dos)
    expect([v.kind for v in visits].count("attributes") == 2
           and [v.kind for v in visits].count("link") == 1,
           "wide: the model lost a FIFO or the link: %s" % visits, errors)
    call = call_wide_host(ctx.wine, ctx.host, 0, dos)
    check_walk("wide tree", call, visits, rule_set(0), errors, encode=utf16)
    touched = call.below(outside_dos)
    expect(not touched, "wide tree: the link's target was touched: %s"
           % ["%s %s" % (e["op"], e["path"]) for e in touched], errors)
    want = [dos + "\\\u30c7\u30fc\u30bf\\\u7ba1\u9053", dos + "\\\U0001F600\\\U0001F389",
            dos + "\\\u30ea\u30f3\u30af"]
    expect(sorted(call.failed) == sorted(utf16(p) for p in want),
           "wide tree: handed back %s" % [p.decode("utf-16-le", "replace")
                                          for p in call.failed], errors)

    single = dos + "\\\U0001F600\\smile.txt"
    call = call_wide_host(ctx.wine, ctx.host, 1, single)
    check_walk("wide single file", call,
               [Visit(single, os.path.join(unix, "\U0001F600", "smile.txt"), "written")],
               rule_set(1), errors, dos_root=dos, encode=utf16)

    call = call_wide_host(ctx.wine, ctx.host, 0, dos + "\\\u6b20\u843d.txt")  # 欠落
    check_out_variables("wide missing path", call, SETPERM_NOT_FOUND, [], errors)
    check_nothing_touched("wide missing path", call, dos, errors)
    finish(errors)


# ------------------------------------------------------------ attacks
#
# Every attack is checked twice for writes outside the tree: in the trace (no
# DACL written through a handle whose open names an object outside the tree,
# and none through a handle that no open named), and on the Unix side (Wine
# turns a DACL write into a change of the mode bits, so every object outside
# keeps its mode).


class Linux:
    """Two names exchanged at once (renameat2 with RENAME_EXCHANGE) and
    opens watched (inotify), from the C library through ctypes."""

    AT_FDCWD = -100
    RENAME_EXCHANGE = 2
    IN_ACCESS = 0x001
    IN_OPEN = 0x020

    def __init__(self):
        try:
            self.libc = ctypes.CDLL("libc.so.6", use_errno=True)
            self.libc.renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int,
                                            ctypes.c_char_p, ctypes.c_uint]
            self.libc.inotify_add_watch.argtypes = [ctypes.c_int, ctypes.c_char_p,
                                                    ctypes.c_uint32]
        except (OSError, AttributeError) as error:
            raise Skip("no renameat2 or inotify in the C library: %s" % error)

    def failure(self, what):
        return Failure("%s: %s" % (what, os.strerror(ctypes.get_errno())))

    def exchange(self, first, second):
        if self.libc.renameat2(self.AT_FDCWD, os.fsencode(first), self.AT_FDCWD,
                               os.fsencode(second), self.RENAME_EXCHANGE) != 0:
            raise self.failure("renameat2 %s %s" % (first, second))

    def inotify(self, nonblocking):
        fd = self.libc.inotify_init1(os.O_NONBLOCK if nonblocking else 0)
        if fd < 0:
            raise self.failure("inotify_init1")
        return fd

    def watch(self, fd, path, mask):
        wd = self.libc.inotify_add_watch(fd, os.fsencode(path), mask)
        if wd < 0:
            raise self.failure("inotify_add_watch %s" % path)
        return wd

    @staticmethod
    def events(fd):
        """The watches of the events waiting on fd (none on a non-blocking
        fd without any)."""
        try:
            data = os.read(fd, 65536)
        except BlockingIOError:
            return []
        watches, offset = [], 0
        while offset < len(data):
            watch, _, _, length = struct.unpack_from("iIII", data, offset)
            watches.append(watch)
            offset += 16 + length
        return watches


def unix_modes(root):
    """The permission bits of root and of everything below it, links not
    followed: {path relative to root: bits}."""
    modes = {}
    pending = [root]
    while pending:
        path = pending.pop()
        info = os.lstat(path)
        modes[os.path.relpath(path, root)] = stat.S_IMODE(info.st_mode)
        if stat.S_ISDIR(info.st_mode):
            pending.extend(os.path.join(path, name) for name in os.listdir(path))
    return modes


def changed_modes(before, root):
    """The objects below root whose mode differs from before (or that came
    or went)."""
    after = unix_modes(root)
    return ["%s %s -> %s" % (path, oct(before[path]) if path in before else "absent",
                             oct(after[path]) if path in after else "absent")
            for path in sorted(set(before) | set(after)) if before.get(path) != after.get(path)]


def outside_writes(call, roots):
    """The DACL writes of a call outside roots: through a handle whose open
    names an object outside them, or through a handle no open named."""
    named = ["%s (opened as %r)" % (e["path"], e["opened"]["name"]) for e in call.events
             if e["op"] == "write" and not any(trace_dacls.below(e["path"], r) for r in roots)]
    return named + ["handle %s of thread %s" % (w["handle"], w["thread"])
                    for w in call.unnamed]


def check_no_outside_write(label, call, roots, errors):
    bad = outside_writes(call, roots)
    expect(not bad, "%s: DACLs written outside %s: %s" % (label, roots, bad), errors)


def check_modes_kept(label, before, root, errors):
    changed = changed_modes(before, root)
    expect(not changed, "%s: objects outside the tree changed mode (a DACL write "
           "reached them): %s" % (label, changed), errors)


def check_own_names(label, call, unix, dos, errors):
    """Every object below the top written exactly once, with success: a
    directory through a handle opened relative to its parent's handle by its
    exact name, a file (links to files being hidden under Wine) through a
    handle opened by its full native name, the top's path and the names
    listed on the way down."""
    pending = [(unix, dos)]
    while pending:
        directory_unix, directory_dos = pending.pop()
        for name in os.listdir(directory_unix):
            path_unix = os.path.join(directory_unix, name)
            path_dos = directory_dos + "\\" + name
            directory = os.path.isdir(path_unix) and not os.path.islink(path_unix)
            if directory:
                mine = [e for e in call.events if e["op"] == "write"
                        and e["opened"]["name"] == name and e["opened"]["rootdir"] is not None
                        and collapse(e["opened"]["rootdir"]) == collapse(directory_dos)]
                how = "relative to its directory's handle by its own name"
            else:
                native = "\\??\\" + collapse(path_dos)
                mine = [e for e in call.events if e["op"] == "write"
                        and e["opened"]["rootdir"] is None
                        and collapse(e["opened"]["name"]) == native]
                how = "by its full native name %r" % native
            expect(len(mine) == 1 and mine[0]["status"] == "0",
                   "%s: %r: %d writes through a handle opened %s (statuses %s); expected "
                   "one that succeeds" % (label, path_dos, len(mine), how,
                                          [e["status"] for e in mine]), errors)
            if directory:
                pending.append((path_unix, path_dos))


# ---- 1. a directory swapped for a link while the walk runs

SWAP_TREE = ["a0.txt", "a1.txt", "a2.txt", "a3.txt", "a4.txt", "a5.txt", "sub/",
             "sub/x.txt", "sub/deeper/", "sub/deeper/y.txt", "z.txt"]
# The outside directory holds the names sub holds, so that an open by name
# through the link finds an object there, and one name more.
SWAP_OUTSIDE = ["x.txt", "deeper/", "deeper/y.txt", "o.txt"]
SWAP_ATTEMPTS = 100
SWAP_ROWS = [
    # label, what of each attempt's tree is watched, the event, how it swaps
    ("swap at the first open of sub", "sub", Linux.IN_OPEN, "once"),
    ("swap once the top has been listed", "", Linux.IN_ACCESS, "once"),
    ("blind swap loop", "", Linux.IN_OPEN, "loop"),
]


class Swapper(threading.Thread):
    """Exchanges each attempt's sub with its link. "once": on the first
    event of the attempt's watch. "loop": as fast as it can, always the
    attempt whose top was opened last (the call in progress), with no
    regard to where its walk is."""

    def __init__(self, linux, pairs, watched, mask, how):
        super().__init__(daemon=True)
        self.linux, self.pairs, self.how = linux, pairs, how
        self.fd = linux.inotify(nonblocking=how == "loop")
        self.attempt_of = {linux.watch(self.fd, path, mask): index
                           for index, path in enumerate(watched)}
        self.swaps = [0] * len(pairs)
        self.stop = threading.Event()
        self.error = None

    def run(self):
        try:
            current = None
            while not self.stop.is_set():
                if self.how == "once":
                    if not select.select([self.fd], [], [], 0.05)[0]:
                        continue
                for watch in Linux.events(self.fd):
                    index = self.attempt_of.get(watch)
                    if index is None:
                        continue
                    if self.how == "once" and not self.swaps[index]:
                        self.linux.exchange(*self.pairs[index])
                        self.swaps[index] = 1
                    elif self.how == "loop" and (current is None or index > current):
                        current = index
                if self.how == "loop":
                    if current is None:
                        time.sleep(0.001)
                    else:
                        self.linux.exchange(*self.pairs[current])
                        self.swaps[current] += 1
        except Failure as error:
            self.error = error
        finally:
            os.close(self.fd)


def swap_row(ctx, linux, number, row, errors):
    label, watched, mask, how = row
    base_unix, base_dos = ctx.tree("swap_%d" % number)
    remove_tree(base_unix)
    outside = os.path.join(base_unix, "outside")
    make_tree(outside, SWAP_OUTSIDE)
    for relative in ("", "deeper"):
        os.chmod(os.path.join(outside, relative), 0o700)
    for relative in ("x.txt", "deeper/y.txt", "o.txt"):
        os.chmod(os.path.join(outside, relative), 0o600)
    outside_before = unix_modes(outside)

    tops, pairs, watches = [], [], []
    for index in range(SWAP_ATTEMPTS):
        tree = os.path.join(base_unix, "t%03d" % index)
        holder = os.path.join(base_unix, "h%03d" % index)
        make_tree(tree, SWAP_TREE)
        make_tree(holder, ["link:sub:" + outside])
        tops.append(base_dos + "\\t%03d" % index)
        pairs.append((os.path.join(tree, "sub"), os.path.join(holder, "sub")))
        watches.append(os.path.join(tree, watched) if watched else tree)
    # Every attempt's tree starts with the same modes.
    tree_before = unix_modes(os.path.join(base_unix, "t000"))

    swapper = Swapper(linux, pairs, watches, mask, how)
    swapper.start()
    try:
        calls = call_batch(ctx.wine, ctx.host, 0, tops, label)
    finally:
        swapper.stop.set()
        swapper.join()
    if swapper.error:
        raise swapper.error

    objects = [""] + [entry.rstrip("/") for entry in SWAP_TREE]
    caught_listing = caught_open = not_swapped = outside_count = 0
    for index, call in enumerate(calls):
        where = "%s, attempt %d" % (label, index)
        top, sub = tops[index], tops[index] + "\\sub"
        if not swapper.swaps[index]:
            not_swapped += 1
        reported = [path.decode("cp437") for path in call.failed]
        expect(all(trace_dacls.below(path, sub) for path in reported),
               "%s: reported %s; only sub or what lies below it may be" % (where, reported),
               errors)
        expect(call.result == (SETPERM_FAILED if reported else SETPERM_OK)
               and (call.array == "written") == bool(reported),
               "%s: result %s, array %s with %s reported"
               % (where, call.result, call.array, reported), errors)
        bad = outside_writes(call, [top])
        outside_count += len(bad)
        expect(not bad, "%s: DACLs written outside the tree: %s" % (where, bad), errors)

        def covered(relative):
            dos = top + ("\\" + relative.replace("/", "\\") if relative else "")
            return any(trace_dacls.below(dos, path) for path in reported)

        # Written once each: every object not reported nor below a report.
        writes = sorted(collapse(e["path"]) for e in call.events if e["op"] == "write")
        want = sorted(collapse(top + ("\\" + r.replace("/", "\\") if r else ""))
                      for r in objects if not covered(r))
        expect(writes == want, "%s: writes %s, expected %s" % (where, writes, want), errors)
        expect(all(e["status"] == "0" for e in call.events if e["op"] == "write"),
               "%s: a write failed" % where, errors)
        # The same on the Unix side, wherever sub is now.
        real_sub = pairs[index][0] if not os.path.islink(pairs[index][0]) else pairs[index][1]
        tree_unix = os.path.dirname(pairs[index][0])
        for relative in objects:
            if relative == "sub" or relative.startswith("sub/"):
                unix = os.path.join(real_sub, relative[4:]) if relative != "sub" else real_sub
            else:
                unix = os.path.join(tree_unix, relative) if relative else tree_unix
            changed = stat.S_IMODE(os.lstat(unix).st_mode) != tree_before[relative or "."]
            expect(changed == (not covered(relative)),
                   "%s: %s %s its mode" % (where, relative or "the top",
                                           "changed" if changed else "kept"), errors)
        if reported:
            # The listing showed the link, or the open found another object.
            opened = any(o["rootdir"] is not None and collapse(o["rootdir"]) == collapse(top)
                         and o["name"] == "sub" for o in call.opens)
            caught_open += opened
            caught_listing += not opened
    changed = changed_modes(outside_before, outside)
    expect(not changed, "%s: objects outside the tree changed mode (a DACL write "
           "reached them): %s" % (label, changed), errors)
    # A row that never swapped would test nothing.
    if how == "once":
        expect(not_swapped == 0, "%s: %d attempts never swapped" % (label, not_swapped),
               errors)
    else:
        expect(sum(swapper.swaps) > 0, "%s: no swap at all" % label, errors)
    caught = caught_listing + caught_open
    print("%s: %d attempts, %d swaps; caught %d (%d at the listing, %d at the open), "
          "missed %d; outside writes: %d in the trace, %d objects changed mode"
          % (label, len(calls), sum(swapper.swaps), caught, caught_listing, caught_open,
             len(calls) - caught, outside_count, len(changed)))


def scenario_swap_attacks(ctx):
    linux = Linux()
    errors = []
    for number, row in enumerate(SWAP_ROWS):
        swap_row(ctx, linux, number, row, errors)
    finish(errors)


# ---- 2. a hard link to a file outside the tree


def scenario_hard_link_out(ctx):
    errors = []
    unix, dos = ctx.tree("hard_link_out")
    outside_unix, _ = ctx.tree("hard_link_out_target")
    make_tree(outside_unix, ["secret.txt"])
    os.chmod(os.path.join(outside_unix, "secret.txt"), 0o600)
    make_tree(unix, ["a.txt", "in-1.txt", "z.txt"])
    os.link(os.path.join(outside_unix, "secret.txt"), os.path.join(unix, "out-link.txt"))
    os.link(os.path.join(unix, "in-1.txt"), os.path.join(unix, "in-2.txt"))
    outside_before = unix_modes(outside_unix)

    # Wine does not list a file's names (FileHardLinkInformation), so every
    # file with more than one name is reported: the pair inside the tree
    # too, which Windows would rewrite. It is reported once, at the first
    # name the walk meets, and passed over at the other.
    met = set()

    def classify(path):
        info = os.lstat(path)
        if not stat.S_ISREG(info.st_mode) or info.st_nlink == 1:
            return "written"
        if info.st_ino in met:
            return "passed"
        met.add(info.st_ino)
        return "reported"

    visits = expected_walk(unix, dos, classify)
    call = call_host(ctx.wine, ctx.host, 0, dos)
    check_walk("hard links", call, visits, rule_set(0), errors)
    expect(ansi(dos + "\\out-link.txt") in call.failed,
           "hard links: the link out is not reported: %s" % call.failed, errors)
    expect(ansi(dos + "\\in-1.txt") in call.failed
           and ansi(dos + "\\in-2.txt") not in call.failed,
           "hard links: the pair inside is not reported once, at its first name: %s"
           % call.failed, errors)
    check_no_outside_write("hard links", call, [dos], errors)
    touched = [e for e in call.events
               if collapse(e["path"]).lower() == (dos + "\\out-link.txt").lower()]
    expect(not touched, "hard links: the link's DACL was read or written: %s"
           % ["%s %s" % (e["op"], e["path"]) for e in touched], errors)
    check_modes_kept("hard links", outside_before, outside_unix, errors)
    finish(errors)


# ---- 3. files named as devices

DEVICE_TREE = ["a.txt", "NUL", "CON", "aux.txt", "COM1", "LPT1/", "LPT1/PRN", "z.txt"]
# The names of a prefix's device links: serial and parallel ports and the
# aliases that lead to them.
DEVICE_LINK = re.compile(r"(?i)^(com\d+|lpt\d+|aux|prn)$")
# An open of a device by its DOS name, directly below the namespace's root,
# or of a device object: the native name of a file named so in a directory
# ("\??\C:\d\COM1") opens that file.
DEVICE_OPEN = re.compile(r"(?i)(^\\(\?\?|Device|DosDevices|GLOBAL\?\?)\\"
                         r"(NUL|CON|AUX|PRN|COM\d|LPT\d)(\..*)?$)"
                         r"|(^\\Device\\(Null|Serial|Parallel))")


def check_device_links(prefix, targets, when):
    """Every device link of the prefix leads to its scratch file."""
    devices = os.path.join(prefix, "dosdevices")
    wrong = []
    for name in sorted(os.listdir(devices)):
        if DEVICE_LINK.match(name):
            target = os.readlink(os.path.join(devices, name))
            if targets.get(name.lower()) != target:
                wrong.append("%s -> %s" % (name, target))
    wrong += ["%s not pointed at a scratch file" % name
              for name in ("com1", "lpt1", "aux") if name not in targets]
    if wrong:
        raise Failure("device links %s: %s; the test must not open a host device"
                      % (when, wrong))


def scenario_device_names(ctx):
    errors = []
    unix, dos = ctx.tree("device_names")
    make_tree(unix, DEVICE_TREE)
    visits = expected_walk(unix, dos)
    scratch = os.path.join(ctx.slot, "devices")
    targets = {}

    # Wine re-creates the device links when the prefix's services start:
    # they are pointed elsewhere once those run, and checked again after.
    def prepare():
        targets.update(ctx.wine.tame_devices(scratch))
        check_device_links(ctx.wine.prefix, targets, "before the call")

    status, stdout, lines = ctx.wine.run_prepared(
        [WINE, ctx.host, "call", "0", ansi(dos).hex()], prepare,
        lambda: check_device_links(ctx.wine.prefix, targets, "after the call"))
    call = Call(status, stdout, lines)
    if status != 0 or call.result is None:
        raise Failure("e2e_host call: exit status %d, output %r" % (status, stdout))
    check_walk("device names", call, visits, rule_set(0), errors)
    check_own_names("device names", call, unix, dos, errors)
    check_no_outside_write("device names", call, [dos], errors)
    # Nothing opened as a device after the call opened its top.
    top = next((i for i, o in enumerate(call.opens)
                if o["rootdir"] is None and collapse(o["path"]) == collapse(dos)), None)
    expect(top is not None, "device names: the top was never opened", errors)
    thread = call.opens[top]["thread"] if top is not None else None
    devices = [o["name"] for o in call.opens[top or 0:]
               if o["thread"] == thread and DEVICE_OPEN.search(o["name"])]
    expect(not devices, "device names: opened as devices: %s" % devices, errors)
    kept = [v.unix for v in visits if stat.S_IMODE(os.lstat(v.unix).st_mode) in (0o644, 0o755)]
    expect(not kept, "device names: modes unchanged (not written): %s" % kept, errors)
    for name, target in sorted(targets.items()):
        mode = stat.S_IMODE(os.stat(target).st_mode)
        expect(mode == 0o600, "device names: the scratch file of %s has mode %o: the "
               "device was written" % (name, mode), errors)
    finish(errors)


# ---- 4. names with trailing dots and spaces

DOTS_TREE = ["f", "f.", "e ", ".../", ".../inner.txt", ".../deeper/", ".../deeper/x.",
             "g/", "g/h. ", "z.txt"]


def scenario_dots_and_spaces(ctx):
    errors = []
    unix, dos = ctx.tree("dots_and_spaces")
    make_tree(unix, DOTS_TREE)
    visits = expected_walk(unix, dos)
    call = call_host(ctx.wine, ctx.host, 0, dos)
    check_walk("dots and spaces", call, visits, rule_set(0), errors)
    check_own_names("dots and spaces", call, unix, dos, errors)
    check_no_outside_write("dots and spaces", call, [dos], errors)
    kept = [v.unix for v in visits if stat.S_IMODE(os.lstat(v.unix).st_mode) in (0o644, 0o755)]
    expect(not kept, "dots and spaces: modes unchanged (not written): %s" % kept, errors)
    finish(errors)


# ---- 5. a \\?\ path with a trailing separator


def scenario_extended_trailing_separator(ctx):
    errors = []
    unix, dos = ctx.tree("extended_trailing_separator")
    make_tree(unix, ["a.txt", "fifo:pipe", "sub/", "sub/b.txt", "sub/c/", "sub/c/d.txt"])
    # The library appends its separator to the caller's text: the children
    # of "\\?\C:\dir\" are "\\?\C:\dir\\name". The trace shows the NT name
    # without the \\?\ and with single separators.
    given = "\\\\?\\" + dos + "\\"
    visits = expected_walk(unix, given)
    call = call_host(ctx.wine, ctx.host, 0, given)
    check_walk("\\\\?\\ with a trailing separator", call, visits, rule_set(0), errors,
               dos_root=dos, traced=lambda path: path[len("\\\\?\\"):])
    expect(call.failed == [b"\\\\?\\" + ansi(dos) + b"\\\\pipe"],
           "\\\\?\\ with a trailing separator: handed back %s" % call.failed, errors)
    writes = [e for e in call.below(dos) if e["op"] == "write"]
    expect(len(writes) == 6, "\\\\?\\ with a trailing separator: %d objects written, "
           "expected the top and its 5 objects" % len(writes), errors)
    finish(errors)


# ---- 6. symbolic links to files
#
# Wine shows a link to a file as the file it leads to: listed without the
# reparse-point attribute, with the target's identity, and opened through to
# the target even with FILE_OPEN_REPARSE_POINT. The library tells the link
# by the native name the opened file reports, its target's, and records it
# without reading or writing its DACL.


def link_or_plain(path):
    """A visit's kind under Wine: a link to a file, or a file with more than
    one name (Wine lists no names), is reported; anything else written."""
    info = os.lstat(path)
    if stat.S_ISLNK(info.st_mode):
        return "reported"
    return "reported" if stat.S_ISREG(info.st_mode) and info.st_nlink > 1 else "written"


def check_links_run(label, ctx, unix, dos, outside_unix, errors):
    """One call on the tree: each link reported, everything else written in
    walk order, no write outside the tree, every object outside keeping its
    mode; returns the call."""
    outside_before = unix_modes(outside_unix)
    visits = expected_walk(unix, dos, link_or_plain)
    call = call_host(ctx.wine, ctx.host, 0, dos)
    check_walk(label, call, visits, rule_set(0), errors)
    check_no_outside_write(label, call, [dos], errors)
    check_modes_kept(label, outside_before, outside_unix, errors)
    links = [v for v in visits if os.path.islink(v.unix) and v.kind == "reported"]
    missing = [v.path for v in links if oem(v.path) not in call.failed]
    expect(not missing, "%s: links not reported: %s" % (label, missing), errors)
    print("%s: %d objects, %d links to files reported, %d paths handed back"
          % (label, len(visits), len(links), len(call.failed)))
    return call


FILE_LINK_TREE = ["a.txt", "sub/", "sub/f.txt", "sub/deeper/", "sub/deeper/g.txt", "z.txt"]


def scenario_file_links(ctx):
    errors = []
    unix, dos = ctx.tree("file_links")
    outside_unix, _ = ctx.tree("file_links_target")
    make_tree(outside_unix, ["secret.txt", "deeper/", "deeper/other.txt", "l. "])
    for relative in ("secret.txt", "deeper/other.txt", "l. "):
        os.chmod(os.path.join(outside_unix, relative), 0o600)
    secret = os.path.join(outside_unix, "secret.txt")
    make_tree(unix, FILE_LINK_TREE + [
        "link:abs:" + secret,                                  # absolute, outside
        "link:sub/rel:../../file_links_target/deeper/other.txt",  # relative, outside
        "link:chain:abs",                                      # a link to a link
        "link:inlink:sub/f.txt",                               # inside the tree
        "link:sub/deeper/up:../../a.txt",                      # inside, relative
        "link:l. :../file_links_target/l. ",                   # a name Wine trims
    ])
    call = check_links_run("file links", ctx, unix, dos, outside_unix, errors)
    # The target inside is rewritten once, under its own name.
    inside = [e for e in call.events if e["op"] == "write"
              and collapse(e["path"]).lower() == (dos + "\\sub\\f.txt").lower()]
    expect(len(inside) == 1, "file links: sub\\f.txt written %d times" % len(inside), errors)

    # Names Wine maps or trims are the files' own: a name that is no UTF-8,
    # trailing dots and spaces, below a directory whose name ends in a dot.
    names_unix, names_dos = ctx.tree("file_links_names")
    make_tree(names_unix, ["f.", "e ", "d./", "d./x. ", "d./y"])
    with open(os.path.join(os.fsencode(names_unix), b"bad\xff\xfeX"), "w") as handle:
        handle.write("setperm\n")
    os.chmod(os.path.join(os.fsencode(names_unix), b"bad\xff\xfeX"), 0o644)
    call = call_host(ctx.wine, ctx.host, 0, names_dos)
    expect(call.result == SETPERM_OK and not call.failed,
           "names Wine maps: result %s, handed back %s" % (call.result, call.failed), errors)
    kept = [path for path, mode in unix_modes(names_unix).items() if mode in (0o644, 0o755)]
    expect(not kept, "names Wine maps: modes unchanged (not written): %s" % kept, errors)

    # A link whose target lies on another drive at the same path: the tree
    # is on Z: (the Unix root), the target in the prefix's drive_c at the
    # tree's own path. Only the drive tells the two apart.
    z_unix = os.path.join(ctx.work, "file_links_z")
    mirror = os.path.join(ctx.wine.drive_c(), os.path.relpath(z_unix, "/"))
    remove_tree(z_unix)
    make_tree(mirror, ["lnk"])
    os.chmod(os.path.join(mirror, "lnk"), 0o600)
    make_tree(z_unix, ["a.txt", "link:lnk:" + os.path.join(mirror, "lnk")])
    check_links_run("link to another drive", ctx, z_unix, z_path(z_unix), mirror, errors)
    finish(errors)


def copy_with_links(source_root, names, unix, outside_unix):
    """Copies the named directories of source_root into unix (cp -a), then
    keeps every link that leads inside the copy, points every other one at
    a scratch object of its kind in outside_unix (absolute or relative as it
    was), drops the dangling ones, and plants an absolute and a relative
    link to outside files and one to a file of the copy. Nothing links out
    of the scratch trees. Returns the number of links to files."""
    os.makedirs(unix)
    subprocess.run(["cp", "-a"] + [os.path.join(source_root, name) for name in names]
                   + [unix], check=True)
    count = 0
    files = []
    for directory, subdirectories, entries in os.walk(unix):
        for name in subdirectories + entries:
            path = os.path.join(directory, name)
            if not os.path.islink(path):
                if os.path.isfile(path):
                    files.append(path)
                continue
            target = os.readlink(path)
            leads = os.path.exists(path)
            real = os.path.realpath(path)
            if leads and real.startswith(os.path.realpath(unix) + "/"):
                count += not os.path.isdir(path)
                continue
            was_directory = os.path.isdir(path)
            os.unlink(path)
            if not leads:
                continue  # dangling: Wine does not list it
            stand_in = os.path.join(outside_unix, "stand-in-%d" % len(os.listdir(outside_unix)))
            if was_directory:
                os.makedirs(stand_in)
                os.chmod(stand_in, 0o700)
            else:
                with open(stand_in, "w") as handle:
                    handle.write("outside\n")
                os.chmod(stand_in, 0o600)
                count += 1
            os.symlink(stand_in if os.path.isabs(target)
                       else os.path.relpath(stand_in, directory), path)
    secret = os.path.join(outside_unix, "planted.txt")
    with open(secret, "w") as handle:
        handle.write("outside\n")
    os.chmod(secret, 0o600)
    deep = os.path.dirname(files[len(files) // 2]) if files else unix
    os.symlink(secret, os.path.join(unix, "planted-absolute"))
    os.symlink(os.path.relpath(secret, deep), os.path.join(deep, "planted-relative"))
    if files:
        os.symlink(os.path.relpath(files[0], deep), os.path.join(deep, "planted-inside"))
    return count + 3


def scenario_file_links_real_tree(ctx):
    errors = []
    source = "/usr/share/doc"
    directories = sorted(name for name in os.listdir(source)
                         if os.path.isdir(os.path.join(source, name)))

    def holds_file_links(name):
        for directory, subdirectories, entries in os.walk(os.path.join(source, name)):
            for entry in subdirectories + entries:
                path = os.path.join(directory, entry)
                if os.path.islink(path) and os.path.isfile(path):
                    return True
        return False

    # The first 40 packages' documentation, and every one with a link to a
    # file in it.
    names = sorted(set(directories[:40]) | {n for n in directories if holds_file_links(n)})
    if not names:
        raise Skip("no directories in %s to copy" % source)
    unix, dos = ctx.tree("file_links_real")
    outside_unix, _ = ctx.tree("file_links_real_target")
    remove_tree(unix)
    make_tree(outside_unix, [])
    links = copy_with_links(source, names, unix, outside_unix)
    expect(links > 3, "real tree: only %d links to files in the copy" % links, errors)
    check_links_run("real tree", ctx, unix, dos, outside_unix, errors)
    finish(errors)


# ---- 6. a relative path while another thread changes the current directory

CWD_TREE = ["a.txt", "sub/", "sub/b.txt", "sub/c/", "sub/c/d.txt"]
CWD_ROUNDS = 30


# ---- 6. names under Wine: what a file reports, and what Wine hides

def wine_names_row(ctx, label, name, lines, failed, kept, errors, top=None,
                   result=None, outside=()):
    """One call on a tree built from lines (make_tree's syntax) below the
    scenario's directory name, on its subdirectory top when given: the
    paths handed back are exactly failed (relative to the top), every other
    object is written, and the objects of kept (relative to the scenario's
    directory) and below outside keep their modes."""
    base_unix, base_dos = ctx.tree(name)
    remove_tree(base_unix)
    make_tree(base_unix, lines)
    for relative in kept:
        os.chmod(os.path.join(base_unix, relative), 0o600)
    top_unix = os.path.join(base_unix, top) if top else base_unix
    top_dos = base_dos + ("\\" + top.replace("/", "\\") if top else "")
    before = {relative: stat.S_IMODE(os.stat(os.path.join(base_unix, relative)).st_mode)
              for relative in kept}
    outside_before = {path: unix_modes(os.path.join(base_unix, path)) for path in outside}
    call = call_host(ctx.wine, ctx.host, 0, top_dos)
    reported = sorted(path.decode("cp437") for path in call.failed)
    want = sorted(top_dos + "\\" + path.replace("/", "\\") for path in failed)
    expect(reported == want, "%s: handed back %s, expected %s" % (label, reported, want),
           errors)
    if result is None:
        result = SETPERM_FAILED if failed else SETPERM_OK
    expect(call.result == result, "%s: result %s, expected %s" % (label, call.result, result),
           errors)
    check_no_outside_write(label, call, [top_dos], errors)
    for relative, mode in before.items():
        now = stat.S_IMODE(os.stat(os.path.join(base_unix, relative)).st_mode)
        expect(now == mode, "%s: %s changed mode %o -> %o (a DACL write reached it)"
               % (label, relative, mode, now), errors)
    for path, modes in outside_before.items():
        check_modes_kept(label, modes, os.path.join(base_unix, path), errors)
    # Everything not handed back is written once, with success.
    writes = [collapse(e["path"]) for e in call.events if e["op"] == "write"]
    expect(all(e["status"] == "0" for e in call.events if e["op"] == "write"),
           "%s: a write failed" % label, errors)
    objects = [top_dos] + [collapse(top_dos + "\\" + os.path.relpath(p, top_unix).replace("/", "\\"))
                           for p in walk_paths(top_unix)]
    unwritten = [o for o in objects if o not in writes and o not in want]
    expect(not unwritten, "%s: neither written nor handed back: %s" % (label, unwritten), errors)
    twice = sorted(set(w for w in writes if writes.count(w) > 1))
    expect(not twice, "%s: written more than once: %s" % (label, twice), errors)
    print("%s: result %d, %d handed back, %d written" % (label, call.result, len(reported),
                                                         len(writes)))
    return call


def walk_paths(root):
    """Every path below root that Wine lists: links followed for files, not
    for directories, dangling links left out."""
    found = []
    for name in sorted(os.listdir(root)):
        path = os.path.join(root, name)
        if not os.path.exists(path):
            continue  # a dangling link
        found.append(path)
        if os.path.isdir(path) and not os.path.islink(path):
            found.extend(walk_paths(path))
    return found


def scenario_wine_names(ctx):
    """Links whose target's name Wine reports as a name of the tree: below a
    sibling of the top, of its parent or of its grandparent named with a dot
    added; a neighbour of the top whose name begins as the top's; a link
    whose name begins with its target's; a link named as a directory with a
    dot added. A top of more than 256 characters. Links Wine does not list."""
    errors = []
    tree = ["p/", "p/q/", "p/q/t/", "p/q/t/g", "p/q/t/s/", "p/q/t/s/h"]
    everything = ["g", "s/h", "f"]
    for label, sibling in (("a dotted sibling of the top", "p/q/t."),
                           ("a dotted sibling of the parent", "p/q."),
                           ("a dotted sibling of the grandparent", "p.")):
        target = {"p/q/t.": "p/q/t./f", "p/q.": "p/q./t/f", "p.": "p./q/t/f"}[sibling]
        parents = [target[:at] + "/" for at in range(len(sibling), len(target))
                   if target[at] == "/"]
        wine_names_row(ctx, label, "wine_names_sibling", tree + parents + [
            target, "link:p/q/t/f:" + "../" * 3 + target], everything, [target], errors,
            top="p/q/t")
    # A sibling in other case reports another name: only the link is handed
    # back.
    wine_names_row(ctx, "a sibling in other case", "wine_names_sibling", tree + [
        "p/q/T./", "p/q/T./f", "link:p/q/t/f:../T./f"], ["f"], ["p/q/T./f"], errors,
        top="p/q/t")
    wine_names_row(ctx, "a link to a neighbour of the top", "wine_names_neighbour",
                   ["t/", "t/a", "txf", "link:t/f:../txf"], ["f"], ["txf"], errors, top="t")
    wine_names_row(ctx, "links named as their targets and more", "wine_names_links",
                   ["a", "link:ab:a", "d/", "d/f", "link:d.:d/f"], ["ab", "d."], [], errors)
    long_top = "/".join(name * 70 for name in "wxyz")
    wine_names_row(ctx, "a top of more than 256 characters", "wine_names_long",
                   [long_top + "/", long_top + "/f"], [], [], errors, top=long_top)
    # Wine lists no link whose target is missing: nothing is reported, and a
    # tree of such links alone gives SETPERM_OK with only its top written.
    wine_names_row(ctx, "links whose targets are missing", "wine_names_dangling",
                   ["a", "link:gone:missing", "link:gone2:../nowhere/x", "d/",
                    "link:d/gone:../../x"], [], [], errors)
    call = wine_names_row(ctx, "a tree of such links alone", "wine_names_dangling_only",
                          ["link:gone:missing", "link:gone2:../nowhere/x"], [], [], errors)
    expect(not [e for e in call.opens if "gone" in e["name"]],
           "a tree of such links alone: a link was opened", errors)
    finish(errors)


# ---- 7. directories and the top moved during the walk, under Wine

MOVE_FILES = int(os.environ.get("SETPERM_E2E_MOVE_FILES", "100"))
MOVE_ROUNDS = int(os.environ.get("SETPERM_E2E_MOVE_ROUNDS", "3"))
# The flipping mover's pause between two exchanges, in seconds. An exchange
# now and then lands, twice, in the moment between Wine's opening of a file
# and its making of the name, the residue the host guide names: paced or
# not, on a busy machine that moment can outlast the pause, so no round of
# the flip can promise that nothing outside was written. The flip is
# therefore a row of scripts/race-wine-names.sh (SETPERM_E2E_FLIP=1), which
# measures the residue, and not of the test suite; the emulated Wine view
# pins the check it exercises (DirectoryFlippedWithADecoy).
FLIP_PAUSE = float(os.environ.get("SETPERM_E2E_FLIP_PAUSE", "0.001"))
FLIP_ROW = os.environ.get("SETPERM_E2E_FLIP", "0") == "1"


class Mover(threading.Thread):
    """Moves each round's directory once the walk reaches it, from the Unix
    side. "once": on the first event of the round's watch, act(index).
    "flip": over and over (FLIP_PAUSE between two), exchanges the pair of
    the round whose top was opened last."""

    def __init__(self, linux, how, watched, mask, act=None, pairs=None):
        super().__init__(daemon=True)
        self.linux, self.how, self.act, self.pairs = linux, how, act, pairs
        self.fd = linux.inotify(nonblocking=how == "flip")
        self.round_of = {linux.watch(self.fd, path, mask): index
                         for index, path in enumerate(watched)}
        self.moves = [0] * len(watched)
        self.stop = threading.Event()
        self.error = None

    def run(self):
        try:
            current = None
            while not self.stop.is_set():
                if self.how == "once" and not select.select([self.fd], [], [], 0.05)[0]:
                    continue
                for watch in Linux.events(self.fd):
                    index = self.round_of.get(watch)
                    if index is None:
                        continue
                    if self.how == "once" and not self.moves[index]:
                        self.act(index)
                        self.moves[index] = 1
                    elif self.how == "flip" and (current is None or index > current):
                        current = index
                if self.how == "flip":
                    if current is None:
                        time.sleep(0.001)
                    else:
                        self.linux.exchange(*self.pairs[current])
                        self.moves[current] += 1
                        if FLIP_PAUSE > 0:
                            time.sleep(FLIP_PAUSE)
        except (Failure, OSError) as error:
            self.error = error
        finally:
            os.close(self.fd)


def moves_row(ctx, linux, label, kind, errors):
    """MOVE_ROUNDS rounds in one process. Each round's tree holds a
    directory d of MOVE_FILES files and zz_V, a link to the round's victim
    outside the tree, and a decoy beside the tree holds plain files of the
    same names. "directory": once d has been listed, d is moved into a
    directory of the tree the walk has passed and the decoy put at its name.
    "flip": d and the decoy are exchanged over and over. "top": once the top
    has been listed, the top is moved away and the decoy put at its name.
    Nothing outside the tree may change its mode: not the victim, not the
    decoy's files."""
    base_unix, base_dos = ctx.tree("wine_moves_%s" % kind)
    remove_tree(base_unix)
    names = ["f%03d" % n for n in range(MOVE_FILES)]
    tops, watched, pairs, acts, decoy_inodes = [], [], [], [], []
    for index in range(MOVE_ROUNDS):
        root = os.path.join(base_unix, "r%03d" % index)
        top = os.path.join(root, "t")
        victim = os.path.join(root, "outside", "V")
        decoy = os.path.join(root, "decoy")
        make_tree(os.path.join(root, "outside"), ["V"])
        os.chmod(victim, 0o600)
        inner = "" if kind == "top" else "d/"
        make_tree(top, ["aa/"] + ([inner] if inner else []) + [inner + n for n in names] +
                  ["link:%szz_V:%s" % (inner, victim)])
        make_tree(decoy, names + ["zz_V"])
        for name in names + ["zz_V"]:
            os.chmod(os.path.join(decoy, name), 0o600)
        decoy_inodes.append({os.lstat(os.path.join(decoy, name)).st_ino
                             for name in names + ["zz_V"]})
        tops.append(base_dos + "\\r%03d\\t" % index)
        if kind == "top":
            watched.append(top)
            acts.append((top, os.path.join(root, "moved_t"), decoy))
        else:
            watched.append(os.path.join(top, "d"))
            acts.append((os.path.join(top, "d"), os.path.join(top, "aa", "d"), decoy))
            pairs.append((os.path.join(top, "d"), decoy))

    def act(index):
        place, away, decoy = acts[index]
        os.rename(place, away)
        os.rename(decoy, place)

    if kind == "flip":
        # The round in progress is the one whose top was opened last.
        mover = Mover(linux, "flip", [os.path.join(base_unix, "r%03d" % i, "t")
                                      for i in range(MOVE_ROUNDS)], Linux.IN_OPEN, pairs=pairs)
    else:
        mover = Mover(linux, "once", watched, Linux.IN_ACCESS, act=act)
    mover.start()
    try:
        calls = call_batch(ctx.wine, ctx.host, 0, tops, label)
        # The last rounds' moves may come after their calls on a busy
        # machine: they are made before anything is checked.
        deadline = time.time() + 10
        while kind != "flip" and not all(mover.moves) and time.time() < deadline:
            time.sleep(0.01)
    finally:
        mover.stop.set()
        mover.join()
    if mover.error:
        raise Failure("%s: the mover failed: %s" % (label, mover.error))

    clean = moved = caught = 0
    for index, call in enumerate(calls):
        where = "%s, round %d" % (label, index)
        root = os.path.join(base_unix, "r%03d" % index)
        victim = os.path.join(root, "outside", "V")
        touched = [] if stat.S_IMODE(os.stat(victim).st_mode) == 0o600 else ["the victim"]
        # The decoy's files, wherever the decoy is now: 0600 before the call,
        # which a DACL write would change. (A flipped decoy is now and then
        # at d's name when the walk lists the top and opens d: it is the
        # tree's d then, and may be written.)
        for directory, _, files in os.walk(root):
            for name in files:
                path = os.path.join(directory, name)
                info = os.lstat(path)
                if (kind != "flip" and info.st_ino in decoy_inodes[index]
                        and stat.S_IMODE(info.st_mode) != 0o600):
                    touched.append(os.path.relpath(path, root))
        expect(not touched, "%s: written outside the tree: %s" % (where, touched), errors)
        expect(call.result in (SETPERM_OK, SETPERM_FAILED),
               "%s: result %s" % (where, call.result), errors)
        clean += not touched
        moved += bool(mover.moves[index])
        # The walk met the decoy: what it opened was not what it listed.
        caught += bool(call.failed)
    # Whether a move came while the walk was in d (or in the top) is up to
    # the machine's load; the rounds in which the walk met the decoy say.
    print("%s: %d rounds, %d files each, %d moves; the walk met the decoy in %d; "
          "nothing outside written in %d of %d; results %s"
          % (label, len(calls), MOVE_FILES, sum(mover.moves), caught, clean, len(calls),
             {r: sum(c.result == r for c in calls) for r in sorted({c.result for c in calls})}))
    if kind != "flip":
        expect(moved == len(calls), "%s: %d rounds never moved" % (label, len(calls) - moved),
               errors)
    else:
        expect(sum(mover.moves) > 0, "%s: no exchange at all" % label, errors)
    return clean


def scenario_wine_moves(ctx):
    linux = Linux()
    errors = []
    rows = [("a directory moved for a decoy", "directory"),
            ("a directory flipped with a decoy", "flip"),
            ("the top moved for a decoy", "top")]
    for label, kind in rows:
        if kind != "flip" or FLIP_ROW:
            moves_row(ctx, linux, label, kind, errors)
    finish(errors)


def scenario_relative_path_cwd(ctx):
    """Both directories hold a tree called "tree", so a call resolving the
    relative path more than once, or a step taken by a path relative to
    the current directory, would mix the two. Each call must rewrite one
    tree whole (the one the current directory gave when the call resolved
    its path) and nothing else, the other tree least of all."""
    errors = []
    base_unix, base_dos = ctx.tree("relative_path_cwd")
    remove_tree(base_unix)
    roots = {}
    for side in ("parent", "other"):
        make_tree(os.path.join(base_unix, side, "tree"), CWD_TREE)
        make_tree(os.path.join(base_unix, side, "beside"), ["beside.txt"])
        roots[side] = base_dos + "\\" + side + "\\tree"
    beside_before = {side: unix_modes(os.path.join(base_unix, side, "beside"))
                     for side in roots}
    status, stdout, lines = ctx.wine.run(
        [WINE, ctx.host, "cwd", "0", ansi("tree").hex(), ansi(base_dos + "\\parent").hex(),
         ansi(base_dos + "\\other").hex(), str(CWD_ROUNDS)], trace=True)
    calls = split_calls("relative path", status, stdout, lines)
    changes = re.search(rb"changes (\d+)", stdout)
    expect(len(calls) == CWD_ROUNDS, "relative path: %d calls" % len(calls), errors)
    counts = {"parent": 0, "other": 0}
    for index, call in enumerate(calls):
        where = "relative path, call %d" % index
        check_out_variables(where, call, SETPERM_OK, [], errors)
        writes = [e for e in call.events if e["op"] == "write"]
        side = next((s for s, root in roots.items()
                     if writes and collapse(writes[0]["path"]) == collapse(root)), None)
        if side is None:
            errors.append("%s: the first write is %s, neither tree's top"
                          % (where, writes[0]["path"] if writes else "missing"))
            continue
        counts[side] += 1
        check_no_outside_write(where, call, [roots[side]], errors)
        want = [collapse(roots[side])] + [
            collapse(roots[side] + "\\" + e.rstrip("/").replace("/", "\\")) for e in CWD_TREE]
        expect(sorted(collapse(e["path"]) for e in writes) == sorted(want)
               and all(e["status"] == "0" for e in writes),
               "%s: writes %s" % (where, [e["path"] for e in writes]), errors)
    for side in roots:
        check_modes_kept("relative path, beside in %s" % side, beside_before[side],
                         os.path.join(base_unix, side, "beside"), errors)
    # The tree of a directory no call resolved to must keep its modes.
    for side in roots:
        modes = unix_modes(os.path.join(base_unix, side, "tree"))
        written = [p for p, m in modes.items() if m not in (0o644, 0o755)]
        expect(bool(written) == (counts[side] > 0),
               "relative path: %d calls resolved to %s, whose tree has %d of %d "
               "objects rewritten" % (counts[side], side, len(written), len(modes)), errors)
    print("relative path: %d calls, %d resolved below the tree's parent, %d below the "
          "other directory; %s changes of the current directory"
          % (len(calls), counts["parent"], counts["other"],
             changes.group(1).decode() if changes else "?"))
    finish(errors)


# ---- 7. a chain of nested directories

NESTED_DEPTH = 1000


def scenario_nested_1000(ctx):
    errors = []
    unix, dos = ctx.tree("nested_1000")
    make_tree(unix, ["d/" * level for level in range(1, NESTED_DEPTH + 1)]
              + ["d/" * NESTED_DEPTH + "bottom.txt"])
    want = [dos + "\\d" * level for level in range(NESTED_DEPTH + 1)]
    want.append(want[-1] + "\\bottom.txt")
    before = unix_modes(unix)

    call = call_host(ctx.wine, ctx.host, 0, dos)
    check_out_variables("nested", call, SETPERM_OK, [], errors)
    writes = [e for e in call.events if e["op"] == "write"]
    got = [collapse(e["path"]) for e in writes]
    expect(got == [collapse(p) for p in want],
           "nested: %d writes, expected %d (the top, %d levels, the file); first "
           "difference at %s" % (len(got), len(want), NESTED_DEPTH,
                                 next((i for i, (a, b) in enumerate(zip(got, want))
                                       if a != collapse(b)), min(len(got), len(want)))),
           errors)
    expect(all(e["status"] == "0" for e in writes), "nested: a write failed", errors)
    check_no_outside_write("nested", call, [dos], errors)
    after = unix_modes(unix)
    kept = [p for p in before if after.get(p) == before[p]]
    expect(not kept, "nested: %d of %d objects kept their mode, the deepest %s"
           % (len(kept), len(before), max(kept, key=len) if kept else None), errors)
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
    for name in ("setperm.dll", "e2e_host.exe", "setperm.exe"):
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

    # setperm.exe as the same user, on the same tree: each object the
    # platform refused is printed with the error.
    status, stdout, _ = wine.run([WINE, os.path.join(programs, "setperm.exe"), dos],
                                 trace=False)
    want = tool_output(visits, lambda path: path.encode("utf-8"))
    expect(b"(access denied, error 5): " + (dos + "\\root.txt").encode() in want,
           "non-root: the model gives %r" % want, errors)
    expect(status == SETPERM_FAILED and stdout == want,
           "non-root: setperm.exe: exit status %d, output %r; expected %d and %r"
           % (status, stdout, SETPERM_FAILED, want), errors)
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
    """setperm.exe's arguments: each row is an argv, the exit status and a
    text its output must hold. The rows that get past the arguments run on
    a scratch tree."""
    if not ctx.args.emulator:
        raise Skip("no emulator given")
    root = os.path.join(ctx.work, "tool")
    make_tree(root, ["a.txt"])
    path = z_path(root)
    # A FIFO is listed but its attributes cannot be read: one failed object.
    fifo_root = os.path.join(ctx.work, "tool-fifo")
    make_tree(fifo_root, ["a.txt", "fifo:queue", "b.txt"])
    fifo_path = z_path(fifo_root)
    bad_mode = "whole number"
    after_path = "after PATH"
    rows = [
        ("help", ["--help"], 0, "usage: setperm"),
        ("no path", [], 10, "no PATH given"),
        ("two paths", [path, path], 10, "only one PATH"),
        ("mode without number", ["--mode"], 10, "--mode needs a number"),
        ("two modes", ["--admins-only", "--mode", "2", path], 10, "more than one mode"),
        ("unknown option", ["--recursive", path], 10, "unknown option --recursive"),
        ("empty path", [""], 10, "PATH is empty"),
        # The path reaches the library as wide text: a name outside code
        # page 1252 arrives whole, and the library finds nothing.
        ("outside 1252, inside UTF-8", [path + "\\\u0416"], 1,
         "nothing done, result 1 (SETPERM_NOT_FOUND)"),
        # --mode takes the whole text as a decimal int and nothing else.
        ("mode not a number", ["--mode", "2x", path], 10, bad_mode),
        ("mode empty", ["--mode", "", path], 10, bad_mode),
        ("mode leading space", ["--mode", " 5", path], 10, bad_mode),
        ("mode leading tab", ["--mode", "\t5", path], 10, bad_mode),
        ("mode trailing space", ["--mode", "5 ", path], 10, bad_mode),
        ("mode sign only", ["--mode", "-", path], 10, bad_mode),
        ("mode two signs", ["--mode", "--5", path], 10, bad_mode),
        ("mode space after sign", ["--mode", "- 5", path], 10, bad_mode),
        ("mode hex", ["--mode", "0x10", path], 10, bad_mode),
        ("mode exponent", ["--mode", "1e3", path], 10, bad_mode),
        ("mode fraction", ["--mode", "1.0", path], 10, bad_mode),
        ("mode other digits", ["--mode", "\uff15", path], 10, bad_mode),
        ("mode above int", ["--mode", "2147483648", path], 10, bad_mode),
        ("mode below int", ["--mode", "-2147483649", path], 10, bad_mode),
        ("mode far above int", ["--mode", "99999999999999999999", path], 10, bad_mode),
        ("mode int max", ["--mode", "2147483647", path], 0,
         "2 objects changed, 0 left alone, result 0 (SETPERM_OK)"),
        ("mode int min", ["--mode", "-2147483648", path], 0,
         "2 objects changed, 0 left alone, result 0 (SETPERM_OK)"),
        ("mode plus sign, leading zeros", ["--mode", "+0001", path], 0,
         "2 objects changed, 0 left alone, result 0 (SETPERM_OK)"),
        # Options come before the path.
        ("admins-only after path", [path, "--admins-only"], 10,
         "option --admins-only " + after_path),
        ("mode after path", [path, "--mode", "1"], 10, "option --mode " + after_path),
        ("unknown option after path", [path, "--recursive"], 10,
         "option --recursive " + after_path),
        ("help after path", [path, "--help"], 10, "option --help " + after_path),
        ("double dash after path", [path, "--"], 10, "option -- " + after_path),
        ("option after double dash and path", ["--", path, "--admins-only"], 10,
         "only one PATH"),
        ("double dash before path", ["--admins-only", "--", path], 0,
         "2 objects changed, 0 left alone, result 0 (SETPERM_OK)"),
        # The result codes, and which case result 3 is.
        ("not found: summary", [path + "\\absent.txt"], 1,
         "nothing done, result 1 (SETPERM_NOT_FOUND)"),
        ("not found: message", [path + "\\absent.txt"], 1,
         path + "\\absent.txt does not exist; nothing was done"),
        ("missing parent: summary", [path + "\\absent\\x"], 3,
         "nothing done, result 3 (SETPERM_FAILED)"),
        ("missing parent: message", [path + "\\absent\\x"], 3,
         path + "\\absent\\x does not exist: a directory on its way is missing; "
         "nothing was done"),
        # Wine lists a FIFO but cannot say what it is: NtQueryInformationFile
        # fails with STATUS_INVALID_PARAMETER.
        ("objects left alone: the object", [fifo_path], 3,
         "setperm: not changed (could not be queried, error 87): %s\\queue\n" % fifo_path),
        ("objects left alone: summary", [fifo_path], 3,
         "3 objects changed, 1 left alone, result 3 (SETPERM_FAILED)"),
        ("objects left alone: message", [fifo_path], 3,
         "1 object left alone, each listed above with the reason; 3 objects changed\n"),
    ]
    errors = []
    for index, (label, argv, want_status, want_text) in enumerate(rows):
        status, stdout, stderr = run_emulated(ctx, [ctx.tool] + argv)
        text = stdout.decode("latin-1") + stderr
        expect(status == want_status and want_text in text,
               "row %d (%s): argv %r: exit status %d, output %r; expected status %d and %r"
               % (index, label, argv, status, text, want_status, want_text), errors)
    finish(errors)


def scenario_tool_library(ctx):
    """setperm.exe is one file: copied alone into a directory, or beside a
    setperm.dll without the export (which a program loading the DLL from
    its own directory would take), it runs the library it links."""
    if not ctx.args.emulator:
        raise Skip("no emulator given")
    errors = []
    root = os.path.join(ctx.work, "tool-library")
    make_tree(root, ["a.txt", "fifo:queue"])
    rows = [
        ("alone", None),
        ("beside a setperm.dll without the export", os.path.join(ctx.args.stub, "setperm.dll")),
    ]
    want_status, want_text = SETPERM_FAILED, "2 objects changed, 1 left alone, result 3"
    for index, (label, dll) in enumerate(rows):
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


def scenario_tool_progress(ctx):
    """setperm.exe's progress line: on a console (a pseudo-terminal, which
    Wine makes the program's console), a walk that lasts more than a second
    shows the objects met so far and the directory being walked, and wipes
    the line before the output; with stderr a pipe it shows nothing. The
    walk takes about three seconds here, more on a busy machine; one that
    ends within the second shows nothing, and the check of the progress
    then stands down."""
    if not ctx.args.emulator:
        raise Skip("no emulator given")
    if shutil.which("script") is None:
        raise Skip("script (util-linux) is missing")
    root = os.path.join(ctx.work, "tool-progress")
    directories = 120
    make_tree(root, ["d%02d/" % i for i in range(directories)] +
              ["d%02d/f%03d" % (i, j) for i in range(directories) for j in range(100)])
    argv = ctx.args.emulator + [ctx.tool, z_path(root)]
    objects = 1 + directories * 101
    summary = "%d objects changed, 0 left alone, result 0 (SETPERM_OK)" % objects
    errors = []

    started = time.monotonic()
    result = subprocess.run(["script", "-qec", " ".join(shlex.quote(a) for a in argv),
                             "/dev/null"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    seconds = time.monotonic() - started
    # The console's output, its cursor and erase sequences dropped.
    text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "",
                  result.stdout.decode("utf-8", "replace"))
    shown = re.findall(r"(\d+) objects, in (Z:\\[^\r\n]*?)\s*(?=\r)", text)
    expect(result.returncode == 0 and summary in text,
           "console: exit status %d, output %r" % (result.returncode, text), errors)
    expect(bool(shown) or seconds < 1.2,
           "console: a walk of %.1f s showed no progress: %r" % (seconds, text), errors)
    counts = [int(count) for count, _ in shown]
    expect(counts == sorted(counts) and all(0 < c <= objects for c in counts) and
           all(d.startswith(z_path(root)) for _, d in shown),
           "console: progress lines %r" % shown, errors)
    # The last line shown is wiped before the summary, which starts a line
    # of its own (Wine's console turns the blanks into an erase sequence).
    expect(("\r" + summary) in text or not shown,
           "console: the progress line is not wiped before the summary: %r" % text[-400:],
           errors)

    status, stdout, stderr = run_emulated(ctx, [ctx.tool, z_path(root)])
    expect(status == 0 and summary.encode() in stdout and "objects, in" not in stderr,
           "pipe: exit status %d, stderr %r" % (status, stderr), errors)
    remove_tree(root)
    finish(errors)


def scenario_tool_tree(ctx):
    """setperm.exe as the README shows it: on a tree with a FIFO and a link
    to a directory, in each mode option, printing each object left alone
    with its reason and the summary."""
    errors = []
    rows = [("standard", [], 0), ("--admins-only", ["--admins-only"], 1),
            ("--mode 1", ["--mode", "1"], 1), ("--mode -5", ["--mode", "-5"], -5)]
    for label, options, mode in rows:
        unix, dos = ctx.tree("tool_tree")
        make_tree(unix, ["a.txt", "Café/", "fifo:Café/queue-é", "Café/menu.txt",
                         "link:zlink:Café"])
        visits = expected_walk(unix, dos)
        status, stdout, lines = ctx.wine.run([WINE, ctx.tool] + options + [dos], trace=True)
        # setperm.exe's manifest makes UTF-8 its OEM code page too.
        want = tool_output(visits, lambda path: path.encode("utf-8"))
        expect(b"(a link): " + (dos + "\\zlink").encode() in want and
               b"(could not be queried, error 87): " in want,
               "%s: the model gives %r" % (label, want), errors)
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
    "wide_entry": scenario_wide_entry,
    "non_root_user": scenario_non_root_user,
    "cross_check": scenario_cross_check,
    "codepage_table": scenario_codepage_table,
    "tool_arguments": scenario_tool_arguments,
    "tool_library": scenario_tool_library,
    "tool_progress": scenario_tool_progress,
    "tool_tree": scenario_tool_tree,
    "swap_attacks": scenario_swap_attacks,
    "hard_link_out": scenario_hard_link_out,
    "device_names": scenario_device_names,
    "dots_and_spaces": scenario_dots_and_spaces,
    "extended_trailing_separator": scenario_extended_trailing_separator,
    "relative_path_cwd": scenario_relative_path_cwd,
    "file_links": scenario_file_links,
    "wine_names": scenario_wine_names,
    "wine_moves": scenario_wine_moves,
    "file_links_real_tree": scenario_file_links_real_tree,
    "nested_1000": scenario_nested_1000,
}



def run_in_shared_prefix(work, name, scenario):
    """Runs scenario(wine) in the end-to-end tests' prefix below work, holding
    its lock (one traced run at a time), and prints how it went. For the
    scripts that reuse that prefix (nsis_test.py, utf8_test.py, inno_test.py);
    they put tests/windows and tools on sys.path first. Returns the exit status."""
    global trace_dacls
    import trace_dacls as reader
    trace_dacls = reader
    work = os.path.abspath(work)
    os.makedirs(work, exist_ok=True)
    lock = open(os.path.join(work, "prefix.lock"), "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    wine = Wine(os.path.join(work, "prefix"))
    wine.ensure(prefix_setup)

    started = time.monotonic()
    try:
        scenario(wine)
    except Failure as failure:
        print("FAILED %s:\n%s" % (name, failure))
        return 1
    print("%s passed in %.1f s" % (name, time.monotonic() - started))
    return 0


def main():
    global trace_dacls, WINE
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    parser.add_argument("--bin", required=True, help="setperm.dll, setperm.exe, e2e_host.exe")
    parser.add_argument("--stub", required=True, help="a setperm.dll without the export")
    parser.add_argument("--work", required=True, help="prefixes and scratch files")
    parser.add_argument("--source", required=True, help="the source tree")
    parser.add_argument("--wine", default=WINE, help="Wine's loader for the build")
    parser.add_argument("--slot", type=int, default=0,
                        help="the prefix of the traced scenarios (0: the shared one)")
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    parser.add_argument("emulator", nargs="*", help="after --: the Wine runner")
    args = parser.parse_args()
    WINE = args.wine
    sys.path.insert(0, os.path.join(args.source, "tools"))
    import trace_dacls as module
    trace_dacls = module

    ctx = Context(args)
    started = time.monotonic()
    try:
        if args.scenario not in ("tool_arguments", "tool_library", "tool_progress"):
            # Every traced run stops the prefix's server first: runs from
            # two test processes at once would stop each other's. CTest
            # serialises its own; the lock covers separate invocations.
            os.makedirs(ctx.slot, exist_ok=True)
            lock = open(os.path.join(ctx.slot, "prefix.lock"), "w")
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
