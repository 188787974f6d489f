#!/usr/bin/env python3
"""Tests of tools/trace_dacls.py, the reader of Wine's server trace that the
demo and the end-to-end tests rest on: name escapes, handle tracking across
threads and reuse, DACL parsing and the rendering of masks and flags."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tools"))
import trace_dacls  # noqa: E402

SY_FULL = "{type=ACCESS_ALLOWED,flags=3,mask=1f01ff,sid=S-1-5-18}"
WRITTEN = ("{type=ACCESS_ALLOWED,flags=3,mask=1200a9,sid=S-1-5-11},"
           "{type=ACCESS_ALLOWED,flags=3,mask=101f01ff,sid=S-1-5-32-544},"
           "{type=ACCESS_ALLOWED,flags=3,mask=1f01ff,sid=S-1-5-18}")


def create(thread, name, handle, access="00120000", status="0"):
    request = ('%s: create_file( access=%s, sharing=00000007, create=1, options=00004000, '
               'attrs=02000000, objattr={rootdir=0000,attributes=00000040,sd={},'
               'name=L"%s"}, filename="/x" )' % (thread, access, name))
    reply = ("%s: create_file() = %s { handle=%s }" % (thread, status, handle)
             if status == "0" else "%s: create_file() = %s { handle=0000 }" % (thread, status))
    return [request, reply]


def read(thread, handle, dacl):
    return ["%s: get_security_object( handle=%s, security_info=00000004 )" % (thread, handle),
            "%s: get_security_object() = 0 { sd_len=00000068, sd={control=00000004,"
            "owner=<not present>,group=<not present>,sacl={},dacl={%s}} }"
            % (thread, dacl)]


def write(thread, handle, dacl, status="0"):
    return ["%s: set_security_object( handle=%s, security_info=00000004, sd={control="
            "00000004,owner=<not present>,group=<not present>,sacl={},dacl={%s}} )"
            % (thread, handle, dacl),
            "%s: set_security_object() = %s" % (thread, status)]


def close(thread, handle):
    return ["%s: close_handle( handle=%s )" % (thread, handle),
            "%s: close_handle() = 0" % thread]


class DecodeWide(unittest.TestCase):
    def test_escapes(self):
        rows = [
            ("plain path", r"\\??\\C:\\dir", "\\??\\C:\\dir"),
            ("e acute, two digits", r"caf\xe9", "caf\u00e9"),
            ("e acute before a hex digit, four digits", r"caf\x00e9a", "caf\u00e9a"),
            ("combining acute, three digits", r"cafe\x301x", "cafe\u0301x"),
            ("combining acute before a hex digit", r"cafe\x0301b", "cafe\u0301b"),
            ("four-digit unit", r"\x4e2d.txt", "\u4e2d.txt"),
            ("surrogate pair", r"\xd83d\xde00", "\U0001F600"),
            ("quote and backslash", r'a\"b\\c', 'a"b\\c'),
            ("control characters", r"a\tb\nc", "a\tb\nc"),
        ]
        for label, text, want in rows:
            self.assertEqual(trace_dacls.decode_wide(text), want, label)


class RightNames(unittest.TestCase):
    def test_masks(self):
        rows = [
            (0x101F01FF, "GENERIC_ALL|FILE_ALL_ACCESS"),
            (0x001F01FF, "FILE_ALL_ACCESS"),
            (0x001200A9, "FILE_GENERIC_READ|FILE_GENERIC_EXECUTE"),
            (0xA01200A9, "GENERIC_READ|GENERIC_EXECUTE|FILE_GENERIC_READ|FILE_GENERIC_EXECUTE"),
            (0x00120089, "FILE_GENERIC_READ"),
            (0x001F01FF & ~0x00010000, "FILE_GENERIC_READ|FILE_GENERIC_WRITE|"
             "FILE_GENERIC_EXECUTE|WRITE_OWNER|WRITE_DAC|FILE_DELETE_CHILD"),
            (0x10000000, "GENERIC_ALL"),
            (0x00010000, "DELETE"),
            (0x00000400, "0x400"),
            (0, "no rights"),
        ]
        for mask, want in rows:
            self.assertEqual(trace_dacls.right_names(mask), want, "mask 0x%08X" % mask)

    def test_flags(self):
        for flags, want in [(3, "OI CI"), (0, "-"), (0x13, "OI CI ID"), (0x20, "0x20")]:
            self.assertEqual(trace_dacls.flag_names(flags), want, "flags 0x%X" % flags)


class ParseTrace(unittest.TestCase):
    def test_read_then_write_per_object_in_order(self):
        lines = (create("0024", r"\\??\\C:\\t", "0030") + read("0024", "0030", SY_FULL)
                 + close("0024", "0030")
                 + create("0024", r"\\??\\C:\\t", "0030", access="00140000")
                 + write("0024", "0030", WRITTEN) + close("0024", "0030")
                 + create("0024", r"\\??\\C:\\t\\caf\xe9", "0034")
                 + read("0024", "0034", "") + close("0024", "0034"))
        objects, events = trace_dacls.parse_trace(lines)
        self.assertEqual([o["path"] for o in objects], ["C:\\t", "C:\\t\\caf\u00e9"])
        self.assertEqual(objects[0]["reads"],
                         [[{"type": 0, "flags": 3, "mask": 0x1F01FF, "sid": "S-1-5-18"}]])
        self.assertEqual([a["sid"] for a in objects[0]["writes"][0]["dacl"]],
                         ["S-1-5-11", "S-1-5-32-544", "S-1-5-18"])
        self.assertEqual(objects[0]["writes"][0]["status"], "0")
        self.assertEqual(objects[1]["reads"], [[]], "an empty DACL")
        self.assertEqual([(e["op"], e["path"]) for e in events],
                         [("read", "C:\\t"), ("write", "C:\\t"),
                          ("read", "C:\\t\\caf\u00e9")])

    def test_threads_keep_their_own_handles(self):
        # Another process's thread opens a different file with the same
        # handle value in between; each thread's request and reply pair up
        # although their lines interleave.
        lines = [create("0024", r"\\??\\C:\\mine", "0030")[0],
                 create("0050", r"\\??\\C:\\other", "0030")[0],
                 create("0050", r"\\??\\C:\\other", "0030")[1],
                 create("0024", r"\\??\\C:\\mine", "0030")[1]]
        lines += read("0050", "0030", "") + read("0024", "0030", SY_FULL)
        objects, _ = trace_dacls.parse_trace(lines)
        by_path = {o["path"]: o for o in objects}
        self.assertEqual(by_path["C:\\mine"]["reads"][0][0]["sid"], "S-1-5-18")
        self.assertEqual(by_path["C:\\other"]["reads"], [[]])
        self.assertEqual(by_path["C:\\mine"]["thread"], "0024")

    def test_a_closed_handle_is_forgotten(self):
        lines = (create("0024", r"\\??\\C:\\a", "0030") + close("0024", "0030")
                 + read("0024", "0030", SY_FULL))
        objects, events = trace_dacls.parse_trace(lines)
        self.assertEqual(objects, [])
        self.assertEqual(events, [])

    def test_refusals(self):
        lines = (create("0024", r"\\??\\C:\\root.txt", "0030", access="00140000")
                 + write("0024", "0030", WRITTEN, status="ACCESS_DENIED")
                 + create("0024", r"\\??\\C:\\rootdir", "0000", status="ACCESS_DENIED")
                 # An open without security access is not the library's.
                 + create("0024", r"\\??\\C:\\data", "0000", access="80000000",
                          status="ACCESS_DENIED"))
        objects, events = trace_dacls.parse_trace(lines)
        self.assertEqual([(e["op"], e["path"]) for e in events],
                         [("write", "C:\\root.txt"), ("open_failed", "C:\\rootdir")])
        self.assertEqual(objects[0]["writes"][0]["status"], "ACCESS_DENIED")
        self.assertEqual(objects[1]["open_failures"][0]["status"], "ACCESS_DENIED")

    def test_below(self):
        rows = [("C:\\t", "C:\\t", True), ("C:\\t\\a", "C:\\t", True),
                ("C:\\T\\A", "c:\\t\\", True), ("C:\\t\\\\a", "C:\\t", True),
                ("C:\\tx", "C:\\t", False), ("C:\\", "C:\\t", False)]
        for path, root, want in rows:
            self.assertEqual(trace_dacls.below(path, root), want, "%s below %s" % (path, root))

    def test_render_names_accounts_and_refusal(self):
        lines = (create("0024", r"\\??\\C:\\t", "0030") + read("0024", "0030", SY_FULL
                 + ",{type=ACCESS_ALLOWED,flags=3,mask=1f01ff,sid=S-1-5-21-0-0-0-1000}")
                 + write("0024", "0030", WRITTEN, status="ACCESS_DENIED"))
        text = trace_dacls.render(trace_dacls.parse_trace(lines)[0])
        self.assertIn("read   LocalSystem          0x001F01FF  OI CI  FILE_ALL_ACCESS", text)
        self.assertIn("S-1-5-21-0-0-0-1000  0x001F01FF", text)
        self.assertIn("wrote  Authenticated Users  0x001200A9  OI CI  "
                      "FILE_GENERIC_READ|FILE_GENERIC_EXECUTE", text)
        self.assertIn("Administrators       0x101F01FF  OI CI  GENERIC_ALL|FILE_ALL_ACCESS",
                      text)
        self.assertIn("(refused: ACCESS_DENIED)", text)


if __name__ == "__main__":
    unittest.main()
