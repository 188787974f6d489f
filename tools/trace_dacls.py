#!/usr/bin/env python3
"""Reads the DACLs out of a Wine server trace (WINEDEBUG=+server).

    trace_dacls.py [--root PATH] [--json] TRACE

Wine's server prints every request of every thread, prefixed by the thread
id. GetFileSecurityW and SetFileSecurityW each open the object by name
(create_file, whose reply gives the handle) and then read or write its
security descriptor through the handle (get_security_object,
set_security_object). This script follows handles per thread, mapped to a
name at each create_file reply, and gives per object, in the order in which
objects were first touched, every DACL read and every DACL written.

Text mode prints one line per ACE: the account (well-known accounts by
name, others as SIDs), the mask in hex and as right names, and the
inheritance flags. --json prints the same facts as one JSON document, for
programs. --root keeps only the objects at or below PATH (compared without
case, with repeated and trailing backslashes ignored).

Usable as a module: parse_trace(lines) gives the objects and events, and
on request every open and every write through a handle no open named.
"""

import argparse
import json
import re
import sys

# Thread id, request name, arguments: "0024: create_file( access=... )".
REQUEST = re.compile(r"^([0-9a-f]{4,8}): ([a-z_0-9]+)\((.*)\)\s*$")
# Thread id, request name, status, reply fields: "0024: create_file() = 0 { handle=0030 }".
REPLY = re.compile(r"^([0-9a-f]{4,8}): ([a-z_0-9]+)\(\) = (\S+)(?: \{ (.*) \})?\s*$")
NAME = re.compile(r'name=L"((?:[^"\\]|\\.)*)"')
# open_file_object names its object in filename=L"...".
WIDE_FILENAME = re.compile(r'filename=L"((?:[^"\\]|\\.)*)"')
# create_file gives the Unix name it resolved: filename="./a.txt".
UNIX_FILENAME = re.compile(r'filename="((?:[^"\\]|\\.)*)"')
ROOTDIR = re.compile(r"rootdir=([0-9a-f]+)")
ACCESS = re.compile(r"access=([0-9a-f]+)")
HANDLE = re.compile(r"handle=([0-9a-f]+)")
ACE = re.compile(
    r"\{type=([A-Za-z_0-9]+),flags=([0-9a-fA-F]+),mask=([0-9a-fA-F]+),sid=([^}]*)\}")

READ_CONTROL = 0x00020000
WRITE_DAC = 0x00040000

ACE_TYPES = {
    "ACCESS_ALLOWED": 0,
    "ACCESS_DENIED": 1,
    "SYSTEM_AUDIT": 2,
    "SYSTEM_ALARM": 3,
    "ACCESS_ALLOWED_OBJECT": 5,
    "ACCESS_DENIED_OBJECT": 6,
    "SYSTEM_MANDATORY_LABEL": 0x11,
}
ACE_TYPE_NAMES = {value: name for name, value in ACE_TYPES.items()}

ACCOUNTS = {
    "S-1-5-18": "LocalSystem",
    "S-1-5-32-544": "Administrators",
    "S-1-5-11": "Authenticated Users",
    "S-1-1-0": "Everyone",
    "S-1-5-32-545": "Users",
    "S-1-5-32-546": "Guests",
    "S-1-3-0": "Creator Owner",
    "S-1-3-1": "Creator Group",
    "S-1-5-19": "LocalService",
    "S-1-5-20": "NetworkService",
}

# Composite rights first: a mask is named by the composites it holds whole,
# then by the single rights left over.
COMPOSITE_RIGHTS = [
    ("FILE_ALL_ACCESS", 0x001F01FF),
    ("FILE_GENERIC_READ", 0x00120089),
    ("FILE_GENERIC_WRITE", 0x00120116),
    ("FILE_GENERIC_EXECUTE", 0x001200A0),
]
SINGLE_RIGHTS = [
    ("GENERIC_READ", 0x80000000),
    ("GENERIC_WRITE", 0x40000000),
    ("GENERIC_EXECUTE", 0x20000000),
    ("GENERIC_ALL", 0x10000000),
    ("MAXIMUM_ALLOWED", 0x02000000),
    ("ACCESS_SYSTEM_SECURITY", 0x01000000),
    ("SYNCHRONIZE", 0x00100000),
    ("WRITE_OWNER", 0x00080000),
    ("WRITE_DAC", 0x00040000),
    ("READ_CONTROL", 0x00020000),
    ("DELETE", 0x00010000),
    ("FILE_WRITE_ATTRIBUTES", 0x100),
    ("FILE_READ_ATTRIBUTES", 0x80),
    ("FILE_DELETE_CHILD", 0x40),
    ("FILE_EXECUTE", 0x20),
    ("FILE_WRITE_EA", 0x10),
    ("FILE_READ_EA", 0x8),
    ("FILE_APPEND_DATA", 0x4),
    ("FILE_WRITE_DATA", 0x2),
    ("FILE_READ_DATA", 0x1),
]
GENERIC_BITS = 0xF0000000

ACE_FLAGS = [("OI", 0x01), ("CI", 0x02), ("NP", 0x04), ("IO", 0x08),
             ("ID", 0x10), ("SA", 0x40), ("FA", 0x80)]

SIMPLE_ESCAPES = {"\\": "\\", '"': '"', "n": "\n", "r": "\r", "t": "\t",
                  "a": "\a", "b": "\b", "f": "\f", "v": "\v", "e": "\x1b",
                  "0": "\0"}


def decode_wide(text):
    """The string of a trace's L"..." literal.

    Wine writes a character above 0x7e as \\x followed by its UTF-16 unit in
    hex: two or more digits, four when a hex digit follows. Surrogate pairs
    come as two such units.
    """
    units = []
    i = 0
    while i < len(text):
        c = text[i]
        if c != "\\" or i + 1 == len(text):
            units.append(ord(c))
            i += 1
            continue
        e = text[i + 1]
        if e == "x":
            j = i + 2
            while j < len(text) and j < i + 6 and text[j] in "0123456789abcdefABCDEF":
                j += 1
            if j == i + 2:
                units.append(ord("x"))
            else:
                units.append(int(text[i + 2:j], 16))
            i = j
        elif e in SIMPLE_ESCAPES:
            units.append(ord(SIMPLE_ESCAPES[e]))
            i += 2
        else:
            units.append(ord(e))
            i += 2
    raw = b"".join(u.to_bytes(2, "little") for u in units)
    return raw.decode("utf-16-le", "surrogatepass")


def dos_path(nt_name):
    """"\\??\\C:\\dir" as the DOS path "C:\\dir"; other names unchanged."""
    for prefix in ("\\??\\UNC\\", "\\??\\"):
        if nt_name.startswith(prefix):
            rest = nt_name[len(prefix):]
            return "\\\\" + rest if prefix.endswith("UNC\\") else rest
    return nt_name


def comparable(path):
    """The form in which two paths compare: case folded, no repeated or
    trailing separators."""
    path = re.sub(r"\\+", r"\\", path.replace("/", "\\"))
    if len(path) > 3 and path.endswith("\\"):
        path = path[:-1]
    return path.casefold()


def braced(text, start):
    """The text inside the braces that open at text[start]."""
    depth = 0
    for i in range(start, len(text)):
        if text[i] == "{":
            depth += 1
        elif text[i] == "}":
            depth -= 1
            if depth == 0:
                return text[start + 1:i]
    return text[start + 1:]


def parse_dacl(fields):
    """The DACL of an sd={...} field as a list of ACEs, or None when the
    descriptor shows none. Wine prints a null DACL and an empty one alike
    (dacl={}); both come back as an empty list."""
    at = fields.find("dacl=")
    if at < 0 or fields.startswith("<", at + 5):
        return None
    if fields[at + 5:at + 6] != "{":
        return None
    body = braced(fields, at + 5)
    aces = []
    for type_name, flags, mask, sid in ACE.findall(body):
        ace_type = ACE_TYPES.get(type_name)
        if ace_type is None:
            ace_type = int(type_name, 16) if re.fullmatch(r"[0-9a-fA-F]+", type_name) else -1
        aces.append({"type": ace_type, "flags": int(flags, 16),
                     "mask": int(mask, 16), "sid": sid})
    return aces


def parse_trace(lines, opens=None, unnamed=None):
    """Objects and events of a server trace.

    Returns (objects, events). objects is a list in the order in which each
    object was first touched, each a dict with "path" (DOS form, as the
    trace names it), "thread", "reads" (list of DACLs read), "writes" (list
    of {"dacl", "status"}) and "open_failures" (list of {"access",
    "status"}). events lists every read, write and failed open in trace
    order: {"op": "read"|"write"|"open_failed", "path", "thread", ...}; a
    read or write also has "opened", how its handle was opened (as in
    opens). A DACL is a list of {"type", "flags", "mask", "sid"}.

    A path opened relative to a directory handle (rootdir) is that
    handle's path, a backslash and the name; an unknown rootdir shows as
    "<handle H>".

    When opens is a list, every create_file and open_file_object with a
    name is appended to it in trace order: {"request", "path", "name" (the
    name as given), "rootdir" (the path of the directory handle, or None),
    "filename" (the Unix name create_file resolved, or None), "access",
    "status", "handle", "thread"}. When unnamed is a list, every
    set_security_object on a handle that no open in the trace named is
    appended to it: {"handle", "thread", "dacl", "status"}.
    """
    handles = {}    # (thread, handle) -> how it was opened
    pending = {}    # thread -> (request, arguments)
    objects = {}    # comparable path -> object
    order = []
    events = []

    def object_for(path, thread):
        key = comparable(path)
        found = objects.get(key)
        if found is None:
            found = {"path": path, "thread": thread, "reads": [], "writes": [],
                     "open_failures": []}
            objects[key] = found
            order.append(found)
        return found

    for line in lines:
        line = line.rstrip("\r\n")
        match = REQUEST.match(line)
        if match:
            thread, request, arguments = match.groups()
            pending[thread] = (request, arguments)
            continue
        match = REPLY.match(line)
        if not match:
            continue
        thread, request, status, fields = match.groups()
        fields = fields or ""
        asked = pending.pop(thread, None)
        if asked is None or asked[0] != request:
            continue
        arguments = asked[1]

        if request in ("create_file", "open_file_object"):
            name = (NAME if request == "create_file" else WIDE_FILENAME).search(arguments)
            if name is None:
                continue
            raw = decode_wide(name.group(1))
            path = dos_path(raw)
            rootdir = ROOTDIR.search(arguments)
            base = None
            if rootdir and int(rootdir.group(1), 16) != 0:
                known = handles.get((thread, rootdir.group(1)))
                base = known["path"] if known else "<handle %s>" % rootdir.group(1)
                path = base + "\\" + path
            access = ACCESS.search(arguments)
            access = int(access.group(1), 16) if access else 0
            unix = UNIX_FILENAME.search(arguments) if request == "create_file" else None
            handle = HANDLE.search(fields) if status == "0" else None
            opened = {"request": request, "path": path, "name": raw, "rootdir": base,
                      "filename": unix.group(1) if unix else None, "access": access,
                      "status": status, "handle": handle.group(1) if handle else None,
                      "thread": thread}
            if opens is not None:
                opens.append(opened)
            if handle:
                handles[(thread, handle.group(1))] = opened
            elif status != "0" and access & (READ_CONTROL | WRITE_DAC):
                target = object_for(path, thread)
                failure = {"access": access, "status": status}
                target["open_failures"].append(failure)
                events.append(dict(failure, op="open_failed", path=target["path"],
                                   thread=thread))
        elif request == "close_handle":
            handle = HANDLE.search(arguments)
            if handle and status == "0":
                handles.pop((thread, handle.group(1)), None)
        elif request == "get_security_object":
            handle = HANDLE.search(arguments)
            opened = handles.get((thread, handle.group(1))) if handle else None
            if opened is None or status != "0":
                continue
            dacl = parse_dacl(fields)
            target = object_for(opened["path"], thread)
            target["reads"].append(dacl)
            events.append({"op": "read", "path": target["path"], "thread": thread,
                           "dacl": dacl, "opened": opened})
        elif request == "set_security_object":
            handle = HANDLE.search(arguments)
            opened = handles.get((thread, handle.group(1))) if handle else None
            dacl = parse_dacl(arguments)
            if opened is None:
                if unnamed is not None:
                    unnamed.append({"handle": handle.group(1) if handle else None,
                                    "thread": thread, "dacl": dacl, "status": status})
                continue
            target = object_for(opened["path"], thread)
            write = {"dacl": dacl, "status": status}
            target["writes"].append(write)
            events.append(dict(write, op="write", path=target["path"], thread=thread,
                               opened=opened))
    return order, events


def below(path, root):
    """True when path is root or lies below it."""
    path, root = comparable(path), comparable(root)
    return path == root or path.startswith(root.rstrip("\\") + "\\")


def account(sid):
    return ACCOUNTS.get(sid, sid)


def right_names(mask):
    """The mask as right names joined by "|", composites first."""
    names = []
    left = mask
    specific = mask & ~GENERIC_BITS
    for name, bit in SINGLE_RIGHTS:
        if bit & GENERIC_BITS and mask & bit:
            names.append(name)
            left &= ~bit
    for name, bits in COMPOSITE_RIGHTS:
        if specific & bits == bits and left & bits:
            names.append(name)
            left &= ~bits
    for name, bit in SINGLE_RIGHTS:
        if left & bit:
            names.append(name)
            left &= ~bit
    if left:
        names.append("0x%X" % left)
    return "|".join(names) if names else "no rights"


def flag_names(flags):
    names = [name for name, bit in ACE_FLAGS if flags & bit]
    rest = flags & ~sum(bit for _, bit in ACE_FLAGS)
    if rest:
        names.append("0x%X" % rest)
    return " ".join(names) if names else "-"


def type_word(ace_type):
    return {0: "allow", 1: "deny", 5: "allow-object", 6: "deny-object"}.get(
        ace_type, ACE_TYPE_NAMES.get(ace_type, "type %d" % ace_type))


def ace_lines(dacl):
    """One line per ACE, or a line saying what the DACL is."""
    if dacl is None:
        return ["(no DACL)"]
    if not dacl:
        return ["(empty DACL, or a null one: Wine prints them alike)"]
    width = max([len("Authenticated Users")] +
                [len(account(ace["sid"])) for ace in dacl])
    lines = []
    for ace in dacl:
        kind = "" if ace["type"] == 0 else " [%s]" % type_word(ace["type"])
        lines.append("%-*s  0x%08X  %-5s  %s%s" % (
            width, account(ace["sid"]), ace["mask"], flag_names(ace["flags"]),
            right_names(ace["mask"]), kind))
    return lines


def render(objects):
    """The text picture: per object, what was read and what was written."""
    out = []
    for target in objects:
        out.append(target["path"])
        sections = []
        for failure in target["open_failures"]:
            what = "write" if failure["access"] & WRITE_DAC else "read"
            sections.append(("open", ["for %s refused: %s" % (what, failure["status"])]))
        if target["reads"]:
            # The library reads twice (size, then descriptor); show each
            # distinct DACL once.
            shown = []
            for dacl in target["reads"]:
                if dacl not in shown:
                    shown.append(dacl)
            for dacl in shown:
                sections.append(("read", ace_lines(dacl)))
        for write in target["writes"]:
            lines = ace_lines(write["dacl"])
            if write["status"] != "0":
                lines.append("(refused: %s)" % write["status"])
            sections.append(("wrote", lines))
        if not target["writes"]:
            sections.append(("wrote", ["nothing"]))
        for label, lines in sections:
            for index, text in enumerate(lines):
                out.append("  %-6s %s" % (label if index == 0 else "", text))
        out.append("")
    return "\n".join(out)


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Per object, the DACLs read and written, from a Wine "
                    "server trace (WINEDEBUG=+server).")
    parser.add_argument("trace", help="file with the trace (the server's stderr)")
    parser.add_argument("--root", help="keep only objects at or below this path")
    parser.add_argument("--json", action="store_true", help="print JSON")
    args = parser.parse_args(argv)

    with open(args.trace, encoding="utf-8", errors="surrogateescape") as trace:
        objects, events = parse_trace(trace)
    if args.root:
        objects = [o for o in objects if below(o["path"], args.root)]
        events = [e for e in events if below(e["path"], args.root)]
    if args.json:
        json.dump({"objects": objects, "events": events}, sys.stdout,
                  ensure_ascii=False, indent=1)
        sys.stdout.write("\n")
    else:
        sys.stdout.write(render(objects))
    return 0


if __name__ == "__main__":
    sys.exit(main())
