#!/usr/bin/env python3
"""Tests of tools/make_tree.py, which makes the real trees of the Wine
tests, the demo and the benchmarks: what each entry of the notation makes,
that a tree is made afresh without following links out of it, and that a
benchmark tree is made once, complete, with its modes whatever the umask."""

import os
import stat
import subprocess
import sys
import tempfile
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, TOOLS)
import make_tree  # noqa: E402


def describe(path):
    """(kind, mode bits, content or link target) of one object."""
    info = os.lstat(path)
    mode = stat.S_IMODE(info.st_mode)
    if stat.S_ISLNK(info.st_mode):
        return ("link", None, os.readlink(path))
    if stat.S_ISFIFO(info.st_mode):
        return ("fifo", None, None)
    if stat.S_ISDIR(info.st_mode):
        return ("dir", mode, None)
    with open(path, "rb") as handle:
        return ("file", mode, handle.read())


def snapshot(root):
    """Every object below root, links not followed: {relative path: describe}."""
    found = {}
    for directory, subdirectories, files in os.walk(root):
        for name in subdirectories + files:
            path = os.path.join(directory, name)
            found[os.path.relpath(path, root)] = describe(path)
    return found


class Scratch(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="make-tree-test-")
        self.umask = os.umask(0o077)  # the modes must not come from the umask
        self.addCleanup(os.umask, self.umask)
        self.addCleanup(make_tree.remove, self.scratch)

    def path(self, *parts):
        return os.path.join(self.scratch, *parts)


class Notation(Scratch):
    def test_each_kind_of_entry(self):
        rows = [
            # entry, path it makes, what is there
            ("dir/", "dir", ("dir", 0o755, None)),
            ("dir/deeper/", "dir/deeper", ("dir", 0o755, None)),
            ("dir/plain.txt", "dir/plain.txt", ("file", 0o644, b"setperm\n")),
            ("text.txt=Soup of the day", "text.txt", ("file", 0o644, b"Soup of the day\n")),
            ("empty text=", "empty text", ("file", 0o644, b"\n")),
            ("Caf\u00e9.txt", "Caf\u00e9.txt", ("file", 0o644, b"setperm\n")),
            ("dots. ", "dots. ", ("file", 0o644, b"setperm\n")),
            ("fifo:dir/queue", "dir/queue", ("fifo", None, None)),
            ("link:near:dir", "near", ("link", None, "dir")),
            ("link:far:/nowhere/x:y", "far", ("link", None, "/nowhere/x:y")),
        ]
        root = self.path("tree")
        make_tree.build(root, [row[0] for row in rows])
        self.assertEqual(describe(root), ("dir", 0o755, None), "the root")
        found = snapshot(root)
        for index, (entry, path, want) in enumerate(rows):
            self.assertEqual(found.get(path), want, "row %d (%r)" % (index, entry))
        self.assertEqual(sorted(found), sorted(row[1] for row in rows),
                         "objects beyond the entries")

    def test_bad_entries_refused(self):
        for index, entry in enumerate(["socket:x", "missing/parent.txt"]):
            with self.assertRaises((ValueError, OSError), msg="row %d (%r)" % (index, entry)):
                make_tree.build(self.path("bad"), [entry])

    def test_made_afresh_without_following_links(self):
        outside = self.path("outside")
        make_tree.build(outside, ["keep/", "keep/secret.txt"])
        os.chmod(os.path.join(outside, "keep", "secret.txt"), 0o600)
        before = snapshot(outside)
        root = self.path("tree")
        make_tree.build(root, ["old.txt", "old/", "link:to-dir:" + os.path.join(outside, "keep"),
                               "link:to-file:" + os.path.join(outside, "keep", "secret.txt")])
        make_tree.build(root, ["new.txt"])
        self.assertEqual(sorted(snapshot(root)), ["new.txt"], "what the second build left")
        self.assertEqual(snapshot(outside), before, "the links' targets")

    def test_remove_at_any_depth(self):
        # Deeper than Python's recursion limit.
        depth = 1500
        root = self.path("deep")
        make_tree.build(root, ["d/" * level for level in range(1, depth + 1)]
                        + ["d/" * depth + "bottom.txt"])
        self.assertTrue(os.path.isfile(os.path.join(root, *["d"] * depth, "bottom.txt")))
        make_tree.remove(root)
        self.assertFalse(os.path.lexists(root))


class NamedTrees(Scratch):
    def test_demo_and_example_trees(self):
        rows = [
            ("demo", make_tree.demo, {
                "Documents": ("dir", 0o755, None),
                "Documents/Caf\u00e9/orders": ("fifo", None, None),
                "Documents/report.txt": ("file", 0o644, b"Quarterly report\n"),
                "Program/app.exe": ("file", 0o644, b"MZ\n"),
                "readme.txt": ("file", 0o644, b"Read me first\n"),
            }, 9),
            ("examples", make_tree.examples, {
                "standard/a.txt": ("file", 0o644, b"a\n"),
                "admins-only/sub/b.txt": ("file", 0o644, b"b\n"),
                "def-import/sub/deeper/c.txt": ("file", 0o644, b"c\n"),
                "installed-tool/sub/deeper": ("dir", 0o755, None),
                "with-link/link": ("link", None, "sub"),
            }, 5 * 6 + 1),
        ]
        for name, make, want, count in rows:
            root = self.path(name)
            make(root)
            found = snapshot(root)
            for path, expected in want.items():
                self.assertEqual(found.get(path), expected, "%s: %s" % (name, path))
            self.assertEqual(len(found), count, "%s: %s" % (name, sorted(found)))

    def test_command_line(self):
        root = self.path("cli")
        subprocess.check_call([sys.executable, os.path.join(TOOLS, "make_tree.py"), "tree",
                               root, "a/", "a/b.txt=x", "fifo:a/q"])
        self.assertEqual(snapshot(root), {"a": ("dir", 0o755, None),
                                          "a/b.txt": ("file", 0o644, b"x\n"),
                                          "a/q": ("fifo", None, None)})
        status = subprocess.call([sys.executable, os.path.join(TOOLS, "make_tree.py"), "bench",
                                  root, "odd:150"], stderr=subprocess.DEVNULL)
        self.assertEqual(status, 1, "150 files, not a multiple of 100")


class Bench(Scratch):
    def test_layout_and_modes(self):
        root = self.path("bench")
        self.assertTrue(make_tree.bench(root, "t", 10200))
        base = os.path.join(root, "t")
        mids = sorted(os.listdir(base))
        self.assertEqual(mids, ["m00", "m01"])
        self.assertEqual(len(os.listdir(os.path.join(base, "m00"))), 100)
        self.assertEqual(sorted(os.listdir(os.path.join(base, "m01"))), ["d00", "d01"])
        leaf = os.path.join(base, "m01", "d01")
        self.assertEqual(sorted(os.listdir(leaf)), ["f%02d" % n for n in range(100)])
        files = dirs = 0
        for directory, subdirectories, names in os.walk(root):
            for name in subdirectories:
                dirs += 1
                self.assertEqual(describe(os.path.join(directory, name)), ("dir", 0o755, None),
                                 os.path.join(directory, name))
            for name in names:
                files += 1
                self.assertEqual(describe(os.path.join(directory, name)), ("file", 0o644, b""),
                                 os.path.join(directory, name))
        # The marker lies beside the tree, not in it.
        self.assertEqual(files, 10200 + 1)
        self.assertEqual(dirs, 1 + 2 + 102)
        self.assertTrue(os.path.isfile(base + ".complete"))

    def test_made_once_and_remade_when_incomplete(self):
        root = self.path("bench")
        make_tree.bench(root, "t", 100)
        stray = os.path.join(root, "t", "stray")
        open(stray, "w").close()
        self.assertFalse(make_tree.bench(root, "t", 100), "made again beside its marker")
        self.assertTrue(os.path.exists(stray), "a complete tree was touched")
        os.unlink(os.path.join(root, "t.complete"))
        self.assertTrue(make_tree.bench(root, "t", 100), "not made again without its marker")
        self.assertFalse(os.path.exists(stray), "an incomplete tree was kept as it was")
        self.assertEqual(len(os.listdir(os.path.join(root, "t", "m00", "d00"))), 100)


if __name__ == "__main__":
    unittest.main()
