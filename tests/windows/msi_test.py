#!/usr/bin/env python3
"""Real Windows Installer packages around setperm-msi.dll, installed under Wine.

    msi_test.py --dll PATH --arch ARCH --work DIR --source DIR
                [--wixl PATH] [--msiinfo PATH] [--msibuild PATH] [--objdump PATH]

Builds packages with wixl for ARCH (x64 or x86) from examples/product.wxs and
from tests/windows/msi/test_product.wxs, both through wix/setperm.wxi with
the DLL at PATH (msibuild then sets the rollback and commit actions' types,
which wixl builds as immediate actions), and installs them with msiexec /qn /l*v in a Wine prefix of
this script's own (DIR/prefix, 64-bit: an x86 package's action runs through
WoW64, as on 64-bit Windows). One persistent wineserver with its trace on
serves every scenario; each scenario's part of the trace is the part written
while it ran. Per scenario the checks are the action's own lines in the
verbose log, every DACL written (in the server trace, against the walk of
the tree and the composition of what Wine reported), the files on disk and
whether the product is registered.

Each built package is also checked statically with msiinfo: the deferred
action's type (3073, or 3137 with Return="ignore"), its place between
InstallInitialize and InstallFinalize right after InstallFiles, the type-51
action that feeds it, the condition, the summary's platform, and that the
DLL in the Binary table is the one given and exports the DllEntry name; the
rollback (3329) and commit (3585) actions around it, their data, which is
the deferred action's data after its record item, and their places.

A failed installation must leave every object that was there before at the
DACL it had: in the trace, each one's last write equals its first read.
It fails either in the action (a FIFO or a link in the tree) or, after the
action secured the whole tree, in a later deferred action of the test
product's own (FailLater: cmd.exe /c exit 1, type 3122). No installation,
repair, upgrade or rollback leaves a record in C:\windows\Installer.

The upgrade installs version 1 of a product of its own UpgradeCode over a
tree that holds objects from before, then version 2 (RemoveOlder: an Upgrade
row and RemoveExistingProducts right after InstallInitialize), which must
find version 1, remove it (no longer registered; its removal writes no DACL)
and run the action again over the tree, then removes version 2.

Wine's msiexec is more lenient than Windows Installer, so the exit status
alone shows little:
- a missing or misnamed entry point is ignored and a crash inside the action
  is reported as success: every successful install must show the action's
  own summary lines in the log;
- a deferred action sequenced outside InstallInitialize..InstallFinalize
  still runs (Windows fails with 2762): the sequence is checked statically;
- a failed action is logged as "Return value 0" (Windows: 3), and the exit
  status keeps only the low byte of 1603 (67); an installation ends with
  the failed action's own error, which for an executable's non-zero exit
  is 1627 (91), where Windows gives 1603 for any failed action;
- a deferred inline script action (JScript or VBScript) cannot fail: its
  function is not called, and an error it throws is taken for success; the
  test product's failing action is an executable;
- RemoveExistingProducts runs "msiexec /qn /i {CODE} REMOVE=ALL" at once,
  outside the installation's transaction, and that removal resolves the
  older version's directories to their defaults: the upgrade installs both
  versions at the default place; after a failed upgrade the older version
  stays removed (measured; Windows puts it back), which is not tested;
- every context runs as the same user, never as LocalSystem, and Wine keeps
  no DACL (it turns a write into Unix mode bits): the DACLs are checked in
  the trace, composed from what Wine reported just before each write.
- in a repair or a removal Wine resolves the product's directories to their
  defaults again, not to where it was installed: INSTALLDIR is given again.
No scenario can cancel: a silent install has no progress dialog.

wixl takes source files only relative to the current directory (an absolute
path is refused), with "/" between names: the packages are built in a
staging directory that holds the DLL and the payload.

Exit status: 0 passed, 1 failed, 77 skipped (wixl, msiinfo or msibuild
missing).
"""

import argparse
import os
import re
import shutil
import stat
import subprocess
import sys
import time

SKIP = 77
WINE64 = "/usr/lib/wine/wine64"
# The exit status of a failed installation: ERROR_INSTALL_FAILURE, of which
# the Unix status keeps the low byte.
INSTALL_FAILURE = 1603
ACTION = "SetPermissions"
DATA_ACTION = "SetPermissionsData"
BINARY_KEY = "SetPermMsi"
DLL_ENTRY = "SetPermissionsCA"
CONDITION = 'NOT REMOVE~="ALL"'
TYPE_CHECK, TYPE_IGNORE = 3073, 3137
# The rollback and commit actions: DLL, deferred, not impersonated, and the
# rollback (256) or commit (512) bit.
TYPE_ROLLBACK, TYPE_COMMIT = 3329, 3585
ROLLBACK_ENTRY, COMMIT_ENTRY = "SetPermissionsRollbackCA", "SetPermissionsCommitCA"
# Where the records go, and the start of their names.
RECORDS = ("windows", "Installer")
RECORD_PREFIX = "setperm-"
# The test product's deferred action of its own that fails on purpose
# (FailLater): cmd.exe /c exit 1, an executable named by a property (50),
# deferred (1024), not impersonated (2048), and the type-51 action that
# sets that property.
FAIL_ACTION, FAIL_EXE_ACTION = "FailOnPurpose", "FailOnPurposeExe"
TYPE_FAIL = 3122
# The exit status of an installation whose executable action failed: Wine's
# msiexec ends with that action's own error, ERROR_FUNCTION_FAILED (Windows
# Installer gives 1603 for any failed action).
FUNCTION_FAILED = 1627
# The upgrade's own UpgradeCode, so that its version 2 removes no other
# row's product, and the property its Upgrade row sets.
UPGRADE_CODE = "5E2A9C47-83D1-4B6F-A0E8-7C3D19F4B25A"
UPGRADE_PROPERTY = "OLDERVERSIONS"
# The ticks the action reserves on the progress bar.
PROGRESS_TICKS = 100000
UNINSTALL_KEY = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"

# What the test product (tests/windows/msi/test_product.wxs) installs below
# INSTALLDIR, in tools/make_tree.py's notation, and its files.
PRODUCT_ENTRIES = ["app.txt", "bin/", "bin/tool.txt", "bin/lib.txt", "conf/",
                   "conf/settings.ini", "Données/", "Données/été.txt", "extras/",
                   "extras/notes.txt"]
# What the feature Extras adds.
EXTRAS_ENTRIES = ["extras/", "extras/notes.txt"]
PAYLOAD = [entry for entry in PRODUCT_ENTRIES if not entry.endswith("/")]

e2e = None  # tests/windows/e2e_test.py, imported in main()
trace_dacls = None  # tools/trace_dacls.py


class Failure(Exception):
    pass


def run(argv, cwd=None, timeout=300):
    result = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=timeout)
    return result.returncode, result.stdout.decode("utf-8", "replace")


def windows_path(unix):
    """The Z: path of a Unix path."""
    return "Z:" + os.path.abspath(unix).replace("/", "\\")


# ------------------------------------------------------------ building


class Action:
    """One include's pair of actions, as the package tables must show it:
    the deferred action's Id, its Return, its condition, and the sequence
    numbers of the data action and of the deferred one (None: right after
    InstallFiles)."""

    def __init__(self, name=ACTION, returns="check", condition=CONDITION, sequences=None):
        self.name, self.returns, self.condition = name, returns, condition
        self.sequences = sequences


class Package:
    """One built .msi: its file, product code and what the checks expect."""

    def __init__(self, path, label, actions):
        self.path, self.label, self.actions = path, label, actions
        self.product_code = None
        self.defines = None  # a test product's -D variables


class Builder:
    def __init__(self, args, directory):
        self.args = args
        self.directory = directory  # the staging directory wixl runs in
        self.count = 0
        shutil.rmtree(directory, ignore_errors=True)
        os.makedirs(directory)
        # The release layout the example expects, and the test payload.
        for relative in ("bin/%s/setperm-msi.dll" % args.arch, "setperm-msi.dll"):
            os.makedirs(os.path.dirname(os.path.join(directory, relative)) or directory,
                        exist_ok=True)
            shutil.copyfile(args.dll, os.path.join(directory, relative))
        for name in ("README.md", "LICENSE"):
            shutil.copyfile(os.path.join(args.source, name), os.path.join(directory, name))
        for relative in PAYLOAD:
            target = os.path.join(directory, "payload", relative)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "w") as handle:
                handle.write("%s\n" % relative)

    def build(self, source, label, defines):
        """Runs wixl; returns (status, output, the package's path)."""
        self.count += 1
        output = os.path.join(self.directory, "%02d-%s.msi" % (self.count, label))
        command = [self.args.wixl, "-a", self.args.arch, "-D", "Arch=" + self.args.arch,
                   "-I", os.path.join(self.args.source, "wix"), "-o", output]
        for name, value in defines.items():
            command += ["-D", "%s=%s" % (name, value)]
        # wixl refuses absolute source files and looks them up from the
        # current directory: the staging directory holds them.
        status, out = run(command + [source], cwd=self.directory, timeout=120)
        return status, out, output

    def wixl(self, source, label, defines, actions=None):
        status, out, output = self.build(source, label, defines)
        if status != 0 or not os.path.exists(output):
            raise Failure("%s: wixl failed (%d):\n%s" % (label, status, out))
        set_rollback_types(self.args, output)
        package = Package(output, label, actions or [Action()])
        package.product_code = msi_table(self.args, output, "Property").get(
            "ProductCode", [None])[0]
        if not package.product_code:
            raise Failure("%s: the package has no ProductCode" % label)
        return package

    def example(self):
        return self.wixl(os.path.join(self.args.source, "examples", "product.wxs"),
                         "example", {})

    PRODUCT = ("tests", "windows", "msi", "test_product.wxs")

    def product_defines(self, data, returns="check", extra=None):
        defines = {"SetPermMsiDll": "setperm-msi.dll", "SetPermData": data}
        if returns != "check":
            defines["SetPermReturn"] = returns
        defines.update(extra or {})
        return defines

    def product(self, label, data, returns="check", extra=None, actions=None):
        defines = self.product_defines(data, returns, extra)
        package = self.wixl(os.path.join(self.args.source, *self.PRODUCT), label, defines,
                            actions or [Action(returns=returns)])
        package.defines = defines
        return package


def set_rollback_types(args, package):
    """What a package author who builds with wixl does after the build: the
    rollback and commit actions get their types (wixl builds them as
    immediate actions)."""
    actions = msi_table(args, package, "CustomAction")
    for name, row in actions.items():
        want = {ROLLBACK_ENTRY: TYPE_ROLLBACK, COMMIT_ENTRY: TYPE_COMMIT}.get(row[2])
        if want is None:
            continue
        query = "UPDATE CustomAction SET Type=%d WHERE Action='%s'" % (want, name)
        status, out = run([args.msibuild, package, "-q", query])
        if status != 0:
            raise Failure("msibuild %s -q %r failed: %s" % (package, query, out))


def msi_table(args, package, table):
    """A table of the package as {first column: [other columns]}."""
    # The export of a table with streams (Binary) writes them as files into
    # the current directory: the package's own.
    status, out = run([args.msiinfo, "export", package, table],
                      cwd=os.path.dirname(os.path.abspath(package)))
    if status != 0:
        raise Failure("msiinfo export %s %s failed: %s" % (package, table, out))
    rows = {}
    # Three header lines: names, types, table name and keys.
    for line in out.replace("\r\n", "\n").split("\n")[3:]:
        if line:
            fields = line.split("\t")
            rows[fields[0]] = fields[1:]
    return rows


def dll_exports(args, dll):
    """The machine field and the export names of a PE file (objdump -p)."""
    status, out = run([args.objdump, "-p", dll])
    if status != 0:
        raise Failure("objdump -p %s failed: %s" % (dll, out))
    names = []
    table = re.search(r"\[Ordinal/Name Pointer\] Table\n((?:\s+\[\s*\d+\].*\n)*)", out)
    if table:
        names = re.findall(r"\[\s*\d+\]\s+(\S+)", table.group(1))
    with open(dll, "rb") as handle:
        data = handle.read(4096)
    offset = int.from_bytes(data[0x3C:0x40], "little")
    machine = int.from_bytes(data[offset + 4:offset + 6], "little")
    return machine, names


def check_static(args, package, errors):
    """What a package must hold, read back with msiinfo."""
    label = package.label
    actions = msi_table(args, package.path, "CustomAction")
    sequence = msi_table(args, package.path, "InstallExecuteSequence")
    number = {name: int(row[1]) for name, row in sequence.items() if len(row) > 1}
    for want in package.actions:
        name, data_name = want.name, want.name + "Data"
        want_type = TYPE_IGNORE if want.returns == "ignore" else TYPE_CHECK
        action = actions.get(name)
        e2e.expect(action is not None and action[:3] == [str(want_type), BINARY_KEY, DLL_ENTRY],
                   "%s: CustomAction %s is %s, expected type %d, source %s, target %s"
                   % (label, name, action, want_type, BINARY_KEY, DLL_ENTRY), errors)
        data = actions.get(data_name)
        # Type 51 exactly: an immediate action with no other bit set.
        e2e.expect(data is not None and data[:2] == ["51", name],
                   "%s: CustomAction %s is %s, expected type 51 setting %s"
                   % (label, data_name, data, name), errors)

        order = ["InstallInitialize", "InstallFiles", data_name, name, "InstallFinalize"]
        missing = [step for step in order if step not in number]
        if missing:
            errors.append("%s: InstallExecuteSequence lacks %s" % (label, missing))
            continue
        numbers = [number[step] for step in order]
        placed = (want.sequences is None and number[data_name] == number["InstallFiles"] + 1
                  and number[name] == number[data_name] + 1) or \
            (want.sequences is not None and (number[data_name], number[name]) == want.sequences)
        e2e.expect(numbers == sorted(set(numbers)) and placed,
                   "%s: sequence %s; expected %s at %s, within "
                   "InstallInitialize..InstallFinalize"
                   % (label, list(zip(order, numbers)), [data_name, name],
                      want.sequences or "InstallFiles + 1 and + 2"), errors)
        # The same entry as an immediate action, which reserves the ticks
        # of the progress bar, while the script is made.
        ticks_name = name + "Ticks"
        ticks = actions.get(ticks_name)
        e2e.expect(ticks is not None and ticks[:3] == ["1", BINARY_KEY, DLL_ENTRY],
                   "%s: CustomAction %s is %s, expected type 1, source %s, target %s"
                   % (label, ticks_name, ticks, BINARY_KEY, DLL_ENTRY), errors)
        e2e.expect(ticks_name in number and
                   number["InstallInitialize"] < number[ticks_name] < number["InstallFinalize"],
                   "%s: %s is not sequenced within InstallInitialize..InstallFinalize: %s"
                   % (label, ticks_name, number.get(ticks_name)), errors)
        # The rollback and commit actions, their data the deferred action's.
        rollback, commit = name + "Rollback", name + "Commit"
        for step, want_type, entry in ((rollback, TYPE_ROLLBACK, ROLLBACK_ENTRY),
                                       (commit, TYPE_COMMIT, COMMIT_ENTRY)):
            row = actions.get(step)
            e2e.expect(row is not None and row[:3] == [str(want_type), BINARY_KEY, entry],
                       "%s: CustomAction %s is %s, expected type %d, source %s, target %s"
                       % (label, step, row, want_type, BINARY_KEY, entry), errors)
            step_data = actions.get(step + "Data")
            e2e.expect(step_data is not None and step_data[:2] == ["51", step] and
                       data is not None and step_data[2] == data[2],
                       "%s: CustomAction %sData is %s, expected type 51 setting %s to %s"
                       % (label, step, step_data, step, data and data[2]), errors)
        record_item = "record=[WindowsFolder]Installer\\%s[ProductCode]-[SetPermRun]-%s|" % (
            RECORD_PREFIX, name)
        e2e.expect(data is not None and data[2].startswith(record_item),
                   "%s: %s's data %s does not start with %s"
                   % (label, data_name, data and data[2], record_item), errors)
        order = [ticks_name, rollback + "Data", rollback, data_name, name, commit + "Data",
                 commit]
        numbers = [number.get(step) for step in order]
        e2e.expect(None not in numbers and numbers == sorted(set(numbers)) and
                   number["InstallInitialize"] < numbers[0] and
                   numbers[-1] < number["InstallFinalize"],
                   "%s: %s at %s, expected in this order within "
                   "InstallInitialize..InstallFinalize" % (label, order, numbers), errors)
        for step in order:
            e2e.expect(step in sequence and sequence[step][0] == want.condition,
                       "%s: %s runs on condition %r, expected %r"
                       % (label, step, sequence.get(step, ["(none)"])[0], want.condition),
                       errors)
    if package.defines is not None:
        check_static_product(args, package, actions, number, errors)
    binaries = msi_table(args, package.path, "Binary")
    e2e.expect(list(binaries) == [BINARY_KEY], "%s: Binary rows %s, expected only %s"
               % (label, list(binaries), BINARY_KEY), errors)

    status, out = run([args.msiinfo, "suminfo", package.path])
    platform = {"x64": "x64", "x86": "Intel"}[args.arch]
    e2e.expect(re.search(r"^Template: %s;" % platform, out, re.M) is not None,
               "%s: summary template is not %s: %s" % (label, platform, out), errors)

    # The DLL in the Binary table: the one given, exporting DllEntry.
    extracted = package.path + ".dll"
    with open(extracted, "wb") as handle:
        status = subprocess.call([args.msiinfo, "extract", package.path,
                                  "Binary." + BINARY_KEY], stdout=handle,
                                 stdin=subprocess.DEVNULL, timeout=120)
    with open(extracted, "rb") as one, open(args.dll, "rb") as two:
        e2e.expect(status == 0 and one.read() == two.read(),
                   "%s: Binary.%s is not %s" % (label, BINARY_KEY, args.dll), errors)
    machine, names = dll_exports(args, extracted)
    want_machine = {"x64": 0x8664, "x86": 0x14C}[args.arch]
    e2e.expect(machine == want_machine, "%s: the DLL's machine is 0x%x, expected 0x%x"
               % (label, machine, want_machine), errors)
    e2e.expect(sorted(names) == sorted([DLL_ENTRY, ROLLBACK_ENTRY, COMMIT_ENTRY]),
               "%s: the DLL exports %s, expected %s" % (
                   label, names, [DLL_ENTRY, ROLLBACK_ENTRY, COMMIT_ENTRY]), errors)
    os.remove(extracted)


def check_static_product(args, package, actions, number, errors):
    """The test product's own options: the action that fails on purpose
    (FailLater), after the include's, within the script; the product's
    UpgradeCode and Version; with RemoveOlder, the Upgrade row that finds
    every older version of that UpgradeCode, and its removal right after
    InstallInitialize. Without them, neither is in the package."""
    label, defines = package.label, package.defines
    if "FailLater" in defines:
        e2e.expect(actions.get(FAIL_EXE_ACTION, [])[:3] ==
                   ["51", FAIL_EXE_ACTION, "[SystemFolder]cmd.exe"] and
                   actions.get(FAIL_ACTION, [])[:3] == [str(TYPE_FAIL), FAIL_EXE_ACTION,
                                                        "/c exit 1"],
                   "%s: CustomAction %s is %s and %s is %s, expected type 51 setting %s to "
                   "[SystemFolder]cmd.exe and type %d running it with /c exit 1"
                   % (label, FAIL_EXE_ACTION, actions.get(FAIL_EXE_ACTION), FAIL_ACTION,
                      actions.get(FAIL_ACTION), FAIL_EXE_ACTION, TYPE_FAIL), errors)
        order = [ACTION + "Commit", FAIL_EXE_ACTION, FAIL_ACTION, "InstallFinalize"]
        numbers = [number.get(step) for step in order]
        e2e.expect(None not in numbers and numbers == sorted(set(numbers)),
                   "%s: %s at %s, expected in this order" % (label, order, numbers), errors)
    else:
        e2e.expect(FAIL_ACTION not in actions and FAIL_ACTION not in number,
                   "%s: the package holds %s" % (label, FAIL_ACTION), errors)

    properties = msi_table(args, package.path, "Property")
    if "UpgradeCode" in defines:
        e2e.expect(properties.get("UpgradeCode") == ["{%s}" % defines["UpgradeCode"]],
                   "%s: UpgradeCode %s, expected {%s}"
                   % (label, properties.get("UpgradeCode"), defines["UpgradeCode"]), errors)
    version = defines.get("Version", "1.0.0")
    e2e.expect(properties.get("ProductVersion") == [version], "%s: ProductVersion %s, "
               "expected %s" % (label, properties.get("ProductVersion"), version), errors)
    upgrade = msi_table(args, package.path, "Upgrade")
    if "RemoveOlder" in defines:
        # From 0.0.0 included (256) to Version excluded.
        want = {"{%s}" % defines["UpgradeCode"]: ["0.0.0", version, "", "256", "",
                                                  UPGRADE_PROPERTY]}
        e2e.expect(upgrade == want, "%s: Upgrade rows %s, expected %s"
                   % (label, upgrade, want), errors)
        secure = properties.get("SecureCustomProperties", [""])[0].split(";")
        e2e.expect(UPGRADE_PROPERTY in secure, "%s: SecureCustomProperties %s lacks %s"
                   % (label, secure, UPGRADE_PROPERTY), errors)
        order = ["FindRelatedProducts", "InstallValidate", "InstallInitialize",
                 "RemoveExistingProducts", "InstallFiles"]
        numbers = [number.get(step) for step in order]
        e2e.expect(None not in numbers and numbers == sorted(set(numbers)) and
                   numbers[3] == numbers[2] + 1,
                   "%s: %s at %s, expected in this order, RemoveExistingProducts right "
                   "after InstallInitialize" % (label, order, numbers), errors)
    else:
        e2e.expect(not upgrade and "RemoveExistingProducts" not in number,
                   "%s: Upgrade rows %s, RemoveExistingProducts at %s: the package removes "
                   "other products" % (label, upgrade, number.get("RemoveExistingProducts")),
                   errors)


# ------------------------------------------------------------ running


class Installer:
    """msiexec in one prefix, under one traced persistent server."""

    def __init__(self, args, work):
        self.args = args
        self.wine = e2e.Wine(os.path.join(work, "prefix"))
        self.logs = os.path.join(work, "logs")
        self.trace_path = os.path.join(work, "trace.txt")
        shutil.rmtree(self.logs, ignore_errors=True)
        os.makedirs(self.logs)
        self.server = None
        self.trace = None
        self.runs = 0
        self.times = []  # (label, seconds)
        self.last_lines = []  # the trace of the last run
        self.last_text = ""  # the log of the last run

    def start(self):
        self.wine.ensure()
        self.wine.stop()
        self.trace = open(self.trace_path, "wb")
        self.server = self.wine.start_traced_server(self.trace)
        # The prefix's services start with the first program; with output
        # discarded, so that they hold no pipe of ours.
        if self.wine.quiet([WINE64, "cmd", "/c", "exit"]) != 0:
            raise Failure("the prefix's first program failed")
        if os.path.getsize(self.trace_path) < 4096 or self.server.poll() is not None:
            raise Failure("the prefix's first program ran without the traced wineserver")

    def stop(self):
        if self.server:
            self.wine.stop()
            try:
                self.server.wait(timeout=120)
            except subprocess.TimeoutExpired:
                self.server.kill()
            self.server = None
        if self.trace:
            self.trace.close()
            self.trace = None

    def msiexec(self, label, options, properties=()):
        """Runs msiexec with options and PROPERTY=VALUE arguments; returns
        (exit status, log text, trace lines, seconds). The server answers a
        request before the program goes on, so once msiexec has exited its
        every request is in the trace."""
        self.runs += 1
        log = os.path.join(self.logs, "%02d-%s.log" % (self.runs, label))
        start = os.path.getsize(self.trace_path)
        argv, env = self.wine.command([WINE64, "msiexec"] + options +
                                      ["/qn", "/l*v", windows_path(log)] + list(properties))
        started = time.monotonic()
        try:
            status = subprocess.call(argv, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     timeout=300)
        except subprocess.TimeoutExpired:
            raise Failure("%s: msiexec did not finish within 300 s" % label)
        seconds = time.monotonic() - started
        self.times.append((label, seconds))
        with open(self.trace_path, "rb") as handle:
            handle.seek(start)
            lines = handle.read().decode("utf-8", "surrogateescape").splitlines()
        self.last_lines = lines
        text = ""
        if os.path.exists(log):
            # The log is written in the ANSI code page.
            with open(log, "rb") as handle:
                text = handle.read().decode("cp1252", "replace")
        self.last_text = text
        return status, text, lines, seconds

    def install(self, package, label, properties=()):
        return self.msiexec(label, ["/i", windows_path(package.path)], properties)

    def uninstall(self, package, label, properties=()):
        return self.msiexec(label, ["/x", windows_path(package.path)], properties)

    def registered(self, package):
        """Whether the product's uninstall entry exists, in either registry
        view."""
        for view in ("/reg:64", "/reg:32"):
            key = UNINSTALL_KEY + package.product_code
            if self.wine.quiet([WINE64, "reg", "query", key, view]) == 0:
                return True
        return False


# ------------------------------------------------------------ checks


class LogLines:
    """The action's own lines in a verbose log."""

    def __init__(self, text):
        lines = [line.rstrip("\r") for line in text.split("\n")]
        # "setperm: not changed (REASON): PATH", or "contents not changed"
        # for a directory that could not be listed.
        left = re.compile(r"^setperm: (?:contents )?not changed \(")
        # The rollback action's lines: one per record, and one per object
        # it could not write back.
        rollback = re.compile(r"^setperm: (?:rollback from |not restored: )")
        self.not_changed = [line for line in lines if left.match(line)]
        self.rollback = [line for line in lines if rollback.match(line)]
        self.summaries = [line for line in lines if line.startswith("setperm: ")
                          and not left.match(line) and not rollback.match(line)]
        self.started = [line for line in lines
                        if re.match(r"^Action start .*: %s\.$" % ACTION, line)]


# One item's summary: "setperm: PATH (MODE): RESULT, N objects changed,
# M left alone, T ms", and " (as escapes: PATH)" when the log's code page
# cannot spell PATH.
SUMMARY = re.compile(r"^setperm: (.*) \((standard|admins-only)\): (SETPERM_[A-Z_]+), "
                     r"(\d+) objects changed, (\d+) left alone, (\d+) ms"
                     r"(?: \(as escapes: (.*)\))?$")


def parse_summary(line):
    """(path, mode, result, count left alone, milliseconds, escaped path or
    None, count changed), or None."""
    match = SUMMARY.match(line)
    if not match:
        return None
    path, mode, result, changed, left, ms, escaped = match.groups()
    return path, mode, result, int(left), int(ms), escaped, int(changed)


def escaped_form(path):
    """The form in ASCII the action adds to a line whose path the log's code
    page cannot spell: "\\uXXXX" for each UTF-16 unit from U+0080 on and
    for a "\\" before "u"."""
    units = path.encode("utf-16-le")
    out = []
    for index in range(0, len(units), 2):
        unit = int.from_bytes(units[index:index + 2], "little")
        following = units[index + 2:index + 4].decode("utf-16-le", "replace")
        if unit < 0x80 and not (unit == 0x5C and following == "u"):
            out.append(chr(unit))
        else:
            out.append("\\u%04X" % unit)
    return "".join(out)


def check_log(label, text, items, errors):
    """Each item (path, mode, result, objects left alone as the model's
    visits, objects changed) has its summary line, in order, and the objects
    left alone their lines, with the reason; nothing else."""
    lines = LogLines(text)
    e2e.expect(len(lines.summaries) == len(items),
               "%s: %d summary lines, expected %d:\n    %s"
               % (label, len(lines.summaries), len(items), "\n    ".join(lines.summaries)),
               errors)
    for index, (path, mode, result, failed, changed) in enumerate(items):
        line = lines.summaries[index] if index < len(lines.summaries) else ""
        want = (path, mode, result, len(failed))
        got = parse_summary(line)
        e2e.expect(got is not None and got[:4] == want and got[6] == changed,
                   "%s: item %d: summary line %r, expected %s (%s): %s, %d left alone, "
                   "%d changed" % ((label, index, line) + want + (changed,)), errors)
    want = ["setperm: %s: %s" % (e2e.TOOL_REASONS[visit.kind], visit.path)
            for item in items for visit in item[3]]
    e2e.expect(lines.not_changed == want, "%s: 'not changed' lines %s, expected %s"
               % (label, lines.not_changed, want), errors)


def check_writes(label, lines, items, errors, old=None):
    """In the trace, each item's objects are written in walk order, item after
    item, each with the composition of the DACL Wine reported for it just
    before; nothing else below the items' trees is written. With old (the
    paths that were there before a failed installation), the rollback's
    writes follow: each pre-existing object is written once more, with the
    DACL first read of it, and every write of the rollback gives back the
    DACL first read of its object."""
    _, events = trace_dacls.parse_trace(lines)
    roots = [visits[0].path for visits, _ in items if visits]
    below = [e for e in events if any(trace_dacls.below(e["path"], r) for r in roots)]
    got = [e2e.collapse(e["path"]) for e in below if e["op"] == "write"]
    want = [e2e.collapse(v.path) for visits, _ in items for v in visits if v.kind == "written"]
    if old is not None:
        first_read = {}
        for event in below:
            path = e2e.collapse(event["path"])
            if event["op"] == "read":
                first_read.setdefault(path, event["dacl"])
        writes = [e for e in below if e["op"] == "write"]
        restored = writes[len(want):]
        got = got[:len(want)]
        for event in restored:
            path = e2e.collapse(event["path"])
            e2e.expect(event["dacl"] == first_read.get(path) and event["status"] == "0",
                       "%s: rollback wrote %s (status %s) on %s, which was %s before"
                       % (label, e2e.sddl(event["dacl"]), event["status"], path,
                          e2e.sddl(first_read.get(path, ""))), errors)
        restored_paths = [e2e.collapse(e["path"]) for e in restored]
        for path in old:
            path = e2e.collapse(path)
            e2e.expect(restored_paths.count(path) == 1,
                       "%s: the rollback wrote %s %d times, expected once: %s"
                       % (label, path, restored_paths.count(path), restored_paths), errors)
    if got != want:
        errors.append("%s: DACL writes\n    %s\n  expected\n    %s" % (
            label, "\n    ".join(got) or "(none)", "\n    ".join(want) or "(none)"))
        return
    # The grants of each write, in order.
    grants = [e2e.rule_set(mode) for visits, mode in items
              for v in visits if v.kind == "written"]
    last_read = {}
    written = 0
    for event in below:
        path = e2e.collapse(event["path"])
        if event["op"] == "read":
            last_read[path] = event["dacl"]
        elif event["op"] == "write":
            if written == len(grants):
                break  # the rollback's, checked above
            if path not in last_read:
                errors.append("%s: %s written without being read first" % (label, path))
            else:
                expected = e2e.compose(last_read[path], grants[written])
                e2e.expect(event["dacl"] == expected and event["status"] == "0",
                           "%s: %s: wrote %s (status %s) over %s; expected %s"
                           % (label, path, e2e.sddl(event["dacl"]), event["status"],
                              e2e.sddl(last_read[path]), e2e.sddl(expected)), errors)
            written += 1


def check_no_action(label, text, lines, root, errors):
    """The action did not run: no line of its own in the log, no DACL
    written below root."""
    log = LogLines(text)
    e2e.expect(not log.started and not log.summaries and not log.not_changed,
               "%s: the action ran: %s" % (label, log.started + log.summaries), errors)
    _, events = trace_dacls.parse_trace(lines)
    writes = [e["path"] for e in events
              if e["op"] == "write" and trace_dacls.below(e["path"], root)]
    e2e.expect(not writes, "%s: DACLs written: %s" % (label, writes), errors)


def check_status(label, status, want, errors):
    # The Unix exit status keeps the low byte of the Windows exit code.
    e2e.expect(status == want & 0xFF, "%s: msiexec exit status %d, expected %d (%d)"
               % (label, status, want & 0xFF, want), errors)


def action_host_started(lines, arch):
    """Whether a custom action host of the DLL's architecture was started:
    for x86, the WoW64 msiexec."""
    folder = "syswow64" if arch == "x86" else "system32"
    pattern = re.compile(r'new_process\(.*imagepath=L"C:\\\\windows\\\\%s\\\\msiexec\.exe"'
                         r'.*-Embedding' % folder, re.I)
    return any(pattern.search(line) for line in lines)


# ------------------------------------------------------------ scenarios


# What the example installs below its directory.
EXAMPLE_ENTRIES = ["README.md", "LICENSE", "logs/"]
# Left in the install directory before the installation, so that the walk
# meets an object it cannot change: Wine lists a FIFO but cannot read its
# attributes; a link to a directory is listed as a reparse point.
OLD_ENTRIES = ["old/", "old/keep.txt", "old/zeta.txt"]


class Scenario:
    """One installation: the package, where it goes, what was there before,
    and the CustomActionData items as (path below the install directory,
    mode)."""

    def __init__(self, label, package, dos, unix, payload, items, old=(),
                 properties=None, status=0, log_paths=True, make_old=True):
        self.label, self.package, self.dos, self.unix = label, package, dos, unix
        self.payload, self.items, self.old = payload, items, list(old)
        # Whether old is made before the installation (else it is there
        # already, from an earlier one).
        self.make_old = make_old
        self.properties = ["INSTALLDIR=" + dos] if properties is None else properties
        self.status = status
        self.log_paths = log_paths  # whether the log can spell the paths


class Run:
    def __init__(self, args, builder, installer, work):
        self.args, self.builder, self.installer = args, builder, installer
        self.errors = []
        self.figures = []  # lines for the report
        self.drive_c = installer.wine.drive_c()
        self.models = os.path.join(work, "models")

    def place(self, name):
        """A fresh install directory below C:\\msi-tests: (unix, DOS)."""
        unix = os.path.join(self.drive_c, "msi-tests", name)
        if os.path.lexists(unix):
            e2e.remove_tree(unix)
        os.makedirs(os.path.dirname(unix), exist_ok=True)
        return unix, "C:\\msi-tests\\" + name

    def static(self, package):
        check_static(self.args, package, self.errors)
        return package

    def model(self, scenario):
        """The tree as the action meets it (what was there, then the
        package's files), made in a scratch directory: after a rollback the
        real one no longer shows it. Returns each item's walk."""
        root = os.path.join(self.models, scenario.label)
        entries = []
        for entry in scenario.old + scenario.payload:
            if entry not in entries:
                entries.append(entry)
        e2e.make_tree(root, entries)
        walks = []
        for relative, mode in scenario.items:
            unix = os.path.join(root, *relative.split("\\")) if relative else root
            dos = scenario.dos + ("\\" + relative if relative else "")
            walks.append((dos, mode, e2e.expected_walk(unix, dos)))
        return walks

    def install(self, scenario):
        """Installs and checks the exit status, the log and the trace."""
        label = scenario.label
        if scenario.old and scenario.make_old:
            e2e.make_tree(scenario.unix, scenario.old)
        walks = self.model(scenario)
        status, text, lines, seconds = self.installer.install(
            scenario.package, label, scenario.properties)
        check_status(label, status, scenario.status, self.errors)
        log_items = []
        for dos, mode, visits in walks:
            failed = [v for v in visits if v.kind != "written"]
            changed = len(visits) - len(failed)
            log_items.append((dos, "admins-only" if mode == 1 else "standard",
                              "SETPERM_FAILED" if failed else "SETPERM_OK", failed, changed))
        if scenario.log_paths:
            check_log(label, text, log_items, self.errors)
        else:
            # The log is written in the ANSI code page, which cannot spell
            # these paths: only the count and the results are compared.
            # Each line carries the path escaped, which names it exactly.
            summaries = [parse_summary(line) for line in LogLines(text).summaries]
            e2e.expect([s and (s[5],) + s[1:4] for s in summaries] ==
                       [(escaped_form(path), mode, result, len(failed))
                        for path, mode, result, failed, _ in log_items],
                       "%s: summary lines %s, expected %s"
                       % (label, summaries, log_items), self.errors)
        old = None
        if scenario.status != 0:
            # What was there before, the install directory first; a FIFO or
            # a link is left alone, never written.
            old = [scenario.dos] + [
                scenario.dos + "\\" + entry.rstrip("/").replace("/", "\\")
                for entry in scenario.old if ":" not in entry]
        check_writes(label, lines, [(visits, mode) for _, mode, visits in walks],
                     self.errors, old)
        self.no_records(label)
        e2e.expect(action_host_started(lines, self.args.arch),
                   "%s: no %s action host was started" % (label, self.args.arch),
                   self.errors)
        objects = sum(len(visits) for _, _, visits in walks)
        action_ms = sum(s[4] for s in map(parse_summary, LogLines(text).summaries) if s)
        self.figures.append("%-14s install %5.2f s, %5d objects, the action's walk %4d ms, "
                            "exit %d" % (label, seconds, objects, action_ms, status))
        return status, text, lines

    def no_records(self, label):
        """No saved record is left in C:\\windows\\Installer."""
        folder = os.path.join(self.drive_c, *RECORDS)
        left = [name for name in os.listdir(folder) if name.startswith(RECORD_PREFIX)] \
            if os.path.isdir(folder) else []
        e2e.expect(not left, "%s: records left behind: %s" % (label, left), self.errors)

    def payload_present(self, scenario, present):
        for entry in scenario.payload:
            path = os.path.join(scenario.unix, *entry.rstrip("/").split("/"))
            e2e.expect(os.path.exists(path) == present, "%s: %s %s" % (
                scenario.label, entry, "missing" if present else "left behind"),
                self.errors)

    def registered(self, scenario, want):
        e2e.expect(self.installer.registered(scenario.package) == want,
                   "%s: the product is %s" % (scenario.label, "not registered" if want
                                              else "registered"), self.errors)

    def remove(self, scenario):
        """Removes the product: the action does not run, the files go."""
        label = scenario.label + " removal"
        # Wine resolves the directories of an installed product to their
        # defaults again: the install directory is given once more.
        status, text, lines, seconds = self.installer.uninstall(scenario.package, label,
                                                                scenario.properties)
        check_status(label, status, 0, self.errors)
        check_no_action(label, text, lines, scenario.dos, self.errors)
        self.no_records(label)
        for entry in scenario.payload:
            path = os.path.join(scenario.unix, *entry.rstrip("/").split("/"))
            e2e.expect(not os.path.exists(path) or os.path.isdir(path) and os.listdir(path),
                       "%s: %s left behind" % (label, entry), self.errors)
        e2e.expect(not self.installer.registered(scenario.package),
                   "%s: the product is still registered" % label, self.errors)
        self.figures.append("%-14s remove  %5.2f s" % (scenario.label, seconds))

    # ---------------------------------------------------------- the rows

    def example(self):
        """The example as shipped, in its own directory below Program Files."""
        folder = "Program Files" if self.args.arch == "x64" else "Program Files (x86)"
        unix = os.path.join(self.drive_c, folder, "setperm example")
        if os.path.lexists(unix):
            e2e.remove_tree(unix)
        scenario = Scenario("example", self.static(self.builder.example()),
                            "C:\\%s\\setperm example" % folder, unix, EXAMPLE_ENTRIES,
                            [("", 0), ("logs", 1)], properties=[])
        self.install(scenario)
        self.payload_present(scenario, True)
        self.registered(scenario, True)
        self.remove(scenario)

    def standard_repair_remove(self):
        """Installed, repaired (the action runs again), removed (it does not)."""
        unix, dos = self.place("standard")
        package = self.static(self.builder.product("standard", "standard=[INSTALLDIR]"))
        scenario = Scenario("standard", package, dos, unix, PRODUCT_ENTRIES, [("", 0)])
        self.install(scenario)
        self.payload_present(scenario, True)
        self.registered(scenario, True)
        repair = Scenario("repair", package, dos, unix, PRODUCT_ENTRIES, [("", 0)],
                          properties=["INSTALLDIR=" + dos, "REINSTALL=ALL",
                                      "REINSTALLMODE=vomus"])
        self.install(repair)
        self.payload_present(repair, True)
        self.remove(scenario)

    def several_items(self):
        """Two items, each in its own mode, in the order given; the rest of
        the install directory is left alone."""
        unix, dos = self.place("items")
        package = self.static(self.builder.product(
            "items", "admins-only=[CONFDIR]|standard=[BINDIR]"))
        scenario = Scenario("items", package, dos, unix, PRODUCT_ENTRIES,
                            [("conf", 1), ("bin", 0)])
        self.install(scenario)
        self.remove(scenario)

    def failing(self, label, breaker, returns, extra=None, status=INSTALL_FAILURE):
        """A tree that holds an object the action cannot change (breaker;
        or none, with a later action that fails in extra): with
        Return="check" the installation fails with status and rolls back,
        and the rollback action gives every object that was there before its
        old DACL again; with "ignore" it completes, and they keep the DACL
        the action gave them."""
        unix, dos = self.place(label)
        package = self.static(self.builder.product(label, "standard=[INSTALLDIR]", returns,
                                                   extra))
        scenario = Scenario(label, package, dos, unix, PRODUCT_ENTRIES, [("", 0)],
                            old=OLD_ENTRIES + ([breaker] if breaker else []),
                            status=status if returns == "check" else 0)
        self.install(scenario)
        kept = os.path.join(unix, "old", "keep.txt")
        e2e.expect(os.path.exists(kept), "%s: old/keep.txt is gone" % label, self.errors)
        # Wine turns a DACL write into mode bits: 0644 became the mode of
        # the DACL written. Its mapping is no inverse (the old DACL, which
        # Wine derived from 0644, written back gives 0775), so the rollback
        # is shown in the trace (check_writes), not by the mode.
        mode = stat.S_IMODE(os.stat(kept).st_mode) if os.path.exists(kept) else None
        e2e.expect(mode not in (None, 0o644),
                   "%s: old/keep.txt has mode %s: the action did not reach it"
                   % (label, mode and oct(mode)), self.errors)
        if returns == "check":
            rollback = LogLines(self.installer.last_text).rollback
            e2e.expect(any(line.startswith("setperm: rollback from ") and
                           ": SETPERM_FAILED (record: accepted)" in line for line in rollback),
                       "%s: no rollback line in the log: %s" % (label, rollback), self.errors)
            self.payload_present(scenario, False)
            self.registered(scenario, False)
        else:
            self.payload_present(scenario, True)
            self.registered(scenario, True)
            self.remove(scenario)

    def fifo_rollback(self):
        self.failing("fifo-check", "fifo:old/queue", "check")

    def link_rollback(self):
        outside_unix, outside_dos = self.place("outside")
        e2e.make_tree(outside_unix, ["inside.txt"])
        self.failing("link-check", "link:old/elsewhere:" + outside_unix, "check")
        _, events = trace_dacls.parse_trace(self.last_trace())
        touched = [e["path"] for e in events if trace_dacls.below(e["path"], outside_dos)
                   and e["op"] in ("read", "write")]
        e2e.expect(not touched, "link-check: the link's target was touched: %s" % touched,
                   self.errors)

    def fifo_ignored(self):
        self.failing("fifo-ignore", "fifo:old/queue", "ignore")

    def later_failure(self):
        """The action secures the whole tree, then a later deferred action
        of the package's own, not ours (cmd.exe /c exit 1), fails: the
        installation rolls back (Wine's msiexec ends with that action's
        error, 1627) and the rollback action gives every object that was
        there before its old DACL again."""
        self.failing("later-failure", None, "check", extra={"FailLater": "1"},
                     status=FUNCTION_FAILED)
        # Wine logs a failed action as "Return value 0", after the line of
        # its scheduling.
        failed = re.compile(r"^Action ended [\d:]+: %s\. Return value 0\.\r?$" % FAIL_ACTION,
                            re.M)
        e2e.expect(failed.search(self.installer.last_text) is not None,
                   "later-failure: %s did not fail" % FAIL_ACTION, self.errors)

    def upgrade(self):
        """Version 1 installed over a tree that holds objects from before;
        version 2, of the same UpgradeCode, finds it and removes it, and the
        action runs again over the tree; version 1 is no longer registered,
        version 2 is, and is then removed. Wine's msiexec removes an older
        version with a program of its own ("msiexec /qn /i {CODE} REMOVE=ALL")
        given no INSTALLDIR, so it looks for that version's files at the
        default place: both are installed there."""
        folder = "Program Files" if self.args.arch == "x64" else "Program Files (x86)"
        unix = os.path.join(self.drive_c, folder, "setperm msi test")
        dos = "C:\\%s\\setperm msi test" % folder
        if os.path.lexists(unix):
            e2e.remove_tree(unix)
        versions = []
        for version, extra in (("1.0.0", {}),
                               ("2.0.0", {"Version": "2.0.0", "RemoveOlder": "1"})):
            extra["UpgradeCode"] = UPGRADE_CODE
            label = "upgrade-%s" % version.split(".")[0]
            package = self.static(self.builder.product(label, "standard=[INSTALLDIR]",
                                                       extra=extra))
            versions.append(Scenario(label, package, dos, unix, PRODUCT_ENTRIES, [("", 0)],
                                     old=OLD_ENTRIES, properties=[],
                                     make_old=not versions))
        first, second = versions
        self.install(first)
        self.registered(first, True)
        _, text, _ = self.install(second)
        e2e.expect("Found application: %s" % first.package.product_code in text,
                   "upgrade-2: version 1 (%s) was not found" % first.package.product_code,
                   self.errors)
        self.payload_present(second, True)
        self.registered(first, False)
        self.registered(second, True)
        self.remove(second)

    def latin1_path(self):
        """An install directory with Latin-1 letters, which the log can spell."""
        unix, dos = self.place("Café Ñandú")
        package = self.static(self.builder.product("latin1", "standard=[INSTALLDIR]"))
        scenario = Scenario("latin1", package, dos, unix, PRODUCT_ENTRIES, [("", 0)])
        self.install(scenario)
        self.remove(scenario)

    def wide_path(self):
        """An install directory outside every ANSI code page: the action gets
        it as UTF-16 and must write the DACLs of that very tree."""
        unix, dos = self.place("Данные ☃")
        package = self.static(self.builder.product("wide", "standard=[INSTALLDIR]"))
        scenario = Scenario("wide", package, dos, unix, PRODUCT_ENTRIES, [("", 0)],
                            log_paths=False)
        self.install(scenario)
        self.remove(scenario)

    def large_tree(self):
        """An install directory that already holds a tree of 2,000 files:
        the figure for a tree of some size."""
        unix, dos = self.place("large")
        old = []
        for group in range(20):
            old.append("old%02d/" % group)
            old += ["old%02d/f%03d.txt" % (group, index) for index in range(100)]
        package = self.static(self.builder.product("large", "standard=[INSTALLDIR]"))
        scenario = Scenario("large", package, dos, unix, PRODUCT_ENTRIES, [("", 0)], old=old)
        self.install(scenario)
        self.remove(scenario)

    def include_twice(self):
        """The include's variables: a typo in SetPermReturn or SetPermRollback,
        or no DLL and no Binary row to use, stops the build; SetPermRollback
        "no" leaves the rollback and commit out; a package that includes it twice,
        a "check" tree for every installation and an "ignore" tree for the
        feature Extras only, with Ids and sequence numbers of its own, runs
        both trees when the feature is installed, and only the first when
        the feature is left out or removed alone."""
        source = os.path.join(self.args.source, *self.builder.PRODUCT)
        for label, defines, named in (
                ("typo", self.builder.product_defines("standard=[INSTALLDIR]", "ignor"),
                 "SetPermReturn"),
                ("no-dll", {"SetPermData": "standard=[INSTALLDIR]"}, "SetPermMsiDll"),
                ("rollback-typo", self.builder.product_defines(
                    "standard=[INSTALLDIR]", extra={"SetPermRollback": "yess"}),
                 "SetPermRollback")):
            status, out, _ = self.builder.build(source, label, defines)
            e2e.expect(status != 0 and named in out,
                       "%s: wixl gave %d, expected a refusal naming %s:\n%s"
                       % (label, status, named, out), self.errors)
        # Without the rollback: no rollback or commit action, and the data
        # as given, with no record item.
        status, out, output = self.builder.build(source, "no-rollback", self.builder.product_defines(
            "standard=[INSTALLDIR]", extra={"SetPermRollback": "no"}))
        rows = msi_table(self.args, output, "CustomAction") if status == 0 else {}
        e2e.expect(sorted(rows) == [ACTION, DATA_ACTION, ACTION + "Ticks"] and
                   rows[DATA_ACTION][2] == "standard=[INSTALLDIR]",
                   "no-rollback: wixl gave %d, CustomAction rows %s" % (status, rows),
                   self.errors)

        extras = Action("SetPermExtras", "ignore", "&Extras=3", (4010, 4011))
        package = self.static(self.builder.product(
            "twice", "admins-only=[CONFDIR]", extra={"Extras": "1"},
            actions=[Action(), extras]))
        unix, dos = self.place("twice")
        both = Scenario("twice", package, dos, unix, PRODUCT_ENTRIES,
                        [("conf", 1), ("extras", 0)], old=["extras/", "fifo:extras/queue"])
        self.install(both)
        self.payload_present(both, True)
        self.registered(both, True)
        alone = Scenario("twice-remove-extras", package, dos, unix,
                         [e for e in PRODUCT_ENTRIES if e not in EXTRAS_ENTRIES],
                         [("conf", 1)],
                         properties=["INSTALLDIR=" + dos, "REMOVE=Extras"])
        self.install(alone)
        self.payload_present(alone, True)
        e2e.expect(not os.path.exists(os.path.join(unix, "extras", "notes.txt")),
                   "twice-remove-extras: extras/notes.txt left behind", self.errors)
        self.remove(both)

        unix, dos = self.place("twice-main")
        main_only = Scenario("twice-main", package, dos, unix,
                             [e for e in PRODUCT_ENTRIES if e not in EXTRAS_ENTRIES],
                             [("conf", 1)], properties=["INSTALLDIR=" + dos, "ADDLOCAL=Main"])
        self.install(main_only)
        self.payload_present(main_only, True)
        self.remove(main_only)

    def writes_below(self, roots):
        """The DACL writes of the last run below any of roots."""
        _, events = trace_dacls.parse_trace(self.last_trace())
        return [e["path"] for e in events if e["op"] == "write"
                and any(trace_dacls.below(e["path"], root) for root in roots)]

    def links_on_the_path(self):
        """An item whose path is a link to a directory, a link to a file, or
        lies below a link is refused with a line naming the link: nothing is
        written, the installation fails (1603) and rolls back. With "@" the
        item follows the link; with "?" a missing item is skipped."""
        outside_unix, outside_dos = self.place("links-outside")
        e2e.make_tree(outside_unix, ["inside.txt", "below/", "below/deep.txt"])
        via_unix, via_dos = self.place("links-via")
        os.symlink(outside_unix, via_unix)
        refusal = ("setperm: refused, a link on the path (symbolic link, junction or "
                   "mount point): ")
        # (label, data, what is there before, the install directory below
        # C:\msi-tests, the link the refusal names or None, exit status)
        rows = [
            ("link-dir", "standard=[INSTALLDIR]linked",
             ["link:linked:" + outside_unix], "link-dir", "linked", INSTALL_FAILURE),
            ("link-file", "admins-only=[INSTALLDIR]file.txt",
             ["link:file.txt:" + os.path.join(outside_unix, "inside.txt")], "link-file",
             "file.txt", INSTALL_FAILURE),
            ("link-above", "standard=[INSTALLDIR]", [], "links-via\\below\\app", None,
             INSTALL_FAILURE),
            ("link-follow", "standard@=[INSTALLDIR]linked|standard?=[INSTALLDIR]absent",
             ["link:linked:" + outside_unix], "link-follow", None, 0),
        ]
        for label, data, old, folder, link, status in rows:
            if "\\" in folder:
                unix = os.path.join(self.drive_c, "msi-tests", *folder.split("\\"))
                dos = "C:\\msi-tests\\" + folder
            else:
                unix, dos = self.place(folder)
                e2e.make_tree(unix, old)
            package = self.static(self.builder.product(label, data))
            got, text, _, _ = self.installer.install(package, label, ["INSTALLDIR=" + dos])
            check_status(label, got, status, self.errors)
            lines = LogLines(text).summaries
            writes = self.writes_below([outside_dos, dos, via_dos])
            if status != 0:
                named = dos + "\\" + link if link else via_dos
                e2e.expect(refusal + named in lines, "%s: no refusal naming %s in %s"
                           % (label, named, lines), self.errors)
                e2e.expect(not writes, "%s: DACLs written: %s" % (label, writes), self.errors)
                self.registered(Scenario(label, package, dos, unix, [], []), False)
            else:
                want = ["setperm: %s\\linked (standard): SETPERM_OK" % dos,
                        "setperm: %s\\absent (standard): not found, skipped: the item may "
                        "be missing" % dos]
                e2e.expect(len(lines) == 2 and lines[0].startswith(want[0]) and
                           lines[1] == want[1], "%s: log lines %s, expected %s"
                           % (label, lines, want), self.errors)
                # Followed: the link's target and everything below it.
                e2e.expect(len(writes) == 4, "%s: %d DACLs written, expected 4: %s"
                           % (label, len(writes), writes), self.errors)
                self.remove(Scenario(label, package, dos, unix, PRODUCT_ENTRIES, []))

    def progress_ticks(self):
        """Installed by a host of its own through MsiSetExternalUIW and
        MsiInstallProductW, the package shows its progress: the immediate
        action reserves the ticks, the deferred one moves them forward only,
        exactly as many as reserved, while its two trees are walked, and the
        last object of each tree is shown."""
        if not self.args.progress_host:
            return
        unix, dos = self.place("progress")
        old = ["old/"] + ["old/f%03d.txt" % index for index in range(300)]
        e2e.make_tree(unix, old)
        package = self.static(self.builder.product(
            "progress", "standard=[INSTALLDIR]|admins-only=[INSTALLDIR]conf"))
        argv, env = self.installer.wine.command(
            [WINE64 if self.args.arch == "x64" else "/usr/lib/wine/wine",
             windows_path(self.args.progress_host), windows_path(package.path),
             "INSTALLDIR=" + dos])
        result = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                timeout=300)
        lines = result.stdout.decode("utf-8", "replace").splitlines()
        e2e.expect(result.returncode == 0 and "result\t0" in lines,
                   "progress: the host gave %d: %s" % (result.returncode, lines[-5:]),
                   self.errors)

        def fields(text):
            return [int(value) for value in re.findall(r"(?:^|\s)\d+: (-?\d+)", text)]

        # The action's own messages: from its start to the next action's.
        reserved, ours, data, inside = [], [], [], False
        for line in lines:
            kind, _, text = line.partition("\t")
            if kind == "start":
                inside = re.search(r"\b%s\b" % ACTION, text) is not None and \
                    "Setting permissions" in text
            elif kind == "progress" and fields(text)[:1] == [3] and \
                    fields(text)[1:2] == [PROGRESS_TICKS]:
                reserved.append(text)
            elif kind == "progress" and inside:
                ours.append(fields(text))
            elif kind == "data" and inside:
                data.append(text)
        e2e.expect(len(reserved) == 1, "progress: %d messages reserving %d ticks, expected 1"
                   % (len(reserved), PROGRESS_TICKS), self.errors)
        moves = [f[1] for f in ours if f[:1] == [2]]
        e2e.expect(ours[:1] and ours[0][:1] == [1] and moves and all(m > 0 for m in moves)
                   and sum(moves) == PROGRESS_TICKS and len(moves) >= 3,
                   "progress: the action's progress messages %s; expected an action-info "
                   "message, then forward moves adding up to %d" % (ours, PROGRESS_TICKS),
                   self.errors)
        # The last object of each tree, in walk order, is the last one shown
        # before the next tree (the list is the walk's order).
        first_tree = e2e.expected_walk(unix, dos)
        last_paths = [dos + "\\conf\\settings.ini"]
        e2e.expect(any(text.endswith(last_paths[0]) for text in data[-2:]) and
                   any(text.endswith(first_tree[-1].path) for text in data),
                   "progress: the trees' last objects %s were not shown: %s"
                   % ([first_tree[-1].path] + last_paths, data[-6:]), self.errors)
        self.figures.append("%-14s %d progress moves, %d paths shown"
                            % ("progress", len(moves), len(data)))
        self.remove(Scenario("progress", package, dos, unix, PRODUCT_ENTRIES, []))

    def last_trace(self):
        return self.installer.last_lines


ROWS = ["example", "standard_repair_remove", "several_items", "fifo_rollback",
        "link_rollback", "fifo_ignored", "later_failure", "upgrade", "latin1_path",
        "wide_path", "large_tree", "include_twice", "links_on_the_path", "progress_ticks"]


def main():
    global e2e, trace_dacls
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    parser.add_argument("--dll", required=True, help="setperm-msi.dll")
    parser.add_argument("--arch", required=True, choices=["x64", "x86"])
    parser.add_argument("--work", required=True, help="the prefix, packages and logs")
    parser.add_argument("--source", required=True, help="the source tree")
    parser.add_argument("--wixl", default=shutil.which("wixl"))
    parser.add_argument("--msiinfo", default=shutil.which("msiinfo"))
    parser.add_argument("--msibuild", default=shutil.which("msibuild"))
    parser.add_argument("--objdump", default=shutil.which("objdump"))
    parser.add_argument("--progress-host", help="msi_progress_host.exe")
    parser.add_argument("rows", nargs="*", help="some rows only (default: all)")
    args = parser.parse_args()
    args.source, args.dll = os.path.abspath(args.source), os.path.abspath(args.dll)
    for tool in ("wixl", "msiinfo", "msibuild"):
        if not getattr(args, tool) or not os.path.exists(getattr(args, tool)):
            print("skipped: %s not found (Debian packages wixl and msitools)" % tool)
            return SKIP

    sys.path.insert(0, os.path.join(args.source, "tests", "windows"))
    sys.path.insert(0, os.path.join(args.source, "tools"))
    import e2e_test
    import trace_dacls as reader
    e2e, trace_dacls = e2e_test, reader
    e2e.trace_dacls = reader

    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    started = time.monotonic()
    installer = Installer(args, work)
    try:
        builder = Builder(args, os.path.join(work, "build"))
        run = Run(args, builder, installer, work)
        installer.start()
        for row in args.rows or ROWS:
            row_started = time.monotonic()
            getattr(run, row)()
            print("%-24s %5.1f s" % (row, time.monotonic() - row_started))
    except (Failure, e2e.Failure) as failure:
        print("FAILED:\n%s" % failure)
        return 1
    finally:
        installer.stop()
    print("\n".join(run.figures))
    if run.errors:
        print("FAILED (%s):\n%s" % (args.arch, "\n".join(run.errors)))
        return 1
    print("msi (%s): %d packages installed in %.1f s" % (
        args.arch, len(installer.times), time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
