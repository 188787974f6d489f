#!/usr/bin/env python3
"""Makes the real file trees the Wine runs work on: the tests', the demo's
and the benchmarks'.

    make_tree.py tree ROOT ENTRY...         a tree in the notation below
    make_tree.py demo ROOT                  the demo's tree
    make_tree.py examples ROOT              the example host's trees
    make_tree.py bench ROOT NAME:FILES...   benchmark trees, each made once

tree, demo and examples remove ROOT first (at any depth, links removed and
not followed) and make it afresh. An entry is a path below ROOT, with "/"
between names, in one of these forms:

    dir/                a directory (mode 755)
    file                a file holding "setperm\\n" (mode 644)
    file=TEXT           a file holding TEXT and a newline (mode 644)
    fifo:name           a FIFO
    link:name:target    a symbolic link to target, as given

Entries are made in order, so a directory comes before what it holds. ROOT
itself is a directory of mode 755.

The demo's tree holds two directories, four files and a FIFO (the one object
Wine lists but whose attributes it cannot read), in a directory whose name
has an e acute. The example trees are ROOT/standard, ROOT/admins-only,
ROOT/def-import and ROOT/installed-tool, each with a.txt, sub/b.txt and
sub/deeper/c.txt, and ROOT/with-link, the same and "link", a symbolic link
to sub.

A benchmark tree ROOT/NAME holds FILES files (a multiple of 100): 100 empty
files fNN per leaf directory mNN/dNN, 100 leaves per mid directory, as in
the host benchmarks. Directories get mode 755 and files 644 whatever the
umask. A tree is made once: a marker beside it, ROOT/NAME.complete (not in
it, where a walk would see it), says it is complete, and a tree with its
marker is left alone.

Usable as a module: build(root, entries), remove(root), demo(root),
examples(root) and bench(root, name, files).
"""

import argparse
import os
import sys

DEMO_TREE = [
    "Documents/",
    "Documents/report.txt=Quarterly report",
    "Documents/Caf\u00e9/",
    "Documents/Caf\u00e9/menu.txt=Soup of the day",
    "fifo:Documents/Caf\u00e9/orders",
    "Program/",
    "Program/app.exe=MZ",
    "Program/settings.ini=[settings]",
    "readme.txt=Read me first",
]

EXAMPLE_TREE = ["a.txt=a", "sub/", "sub/b.txt=b", "sub/deeper/", "sub/deeper/c.txt=c"]
EXAMPLE_TREES = {
    "standard": EXAMPLE_TREE,
    "admins-only": EXAMPLE_TREE,
    "def-import": EXAMPLE_TREE,
    "installed-tool": EXAMPLE_TREE,
    # Wine lists the link as a directory reparse point: the library reports
    # it as failed and leaves it alone.
    "with-link": EXAMPLE_TREE + ["link:link:sub"],
}

FILES_PER_LEAF = 100
LEAVES_PER_MID = 100


def remove(root):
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


def build(root, entries):
    """Makes root afresh (removed first) with entries below it, in the
    notation of the module's description."""
    remove(root)
    os.makedirs(root)
    os.chmod(root, 0o755)
    for entry in entries:
        kind, _, rest = entry.partition(":") if ":" in entry else ("", "", entry)
        if kind == "fifo":
            os.mkfifo(os.path.join(root, rest))
        elif kind == "link":
            name, _, target = rest.partition(":")
            os.symlink(target, os.path.join(root, name))
        elif kind:
            raise ValueError("unknown kind of entry: %r" % entry)
        elif entry.endswith("/"):
            path = os.path.join(root, entry.rstrip("/"))
            os.makedirs(path, exist_ok=True)
            os.chmod(path, 0o755)
        else:
            name, given, text = entry.partition("=")
            path = os.path.join(root, name)
            with open(path, "w", encoding="utf-8") as handle:
                handle.write(text + "\n" if given else "setperm\n")
            os.chmod(path, 0o644)


def demo(root):
    build(root, DEMO_TREE)


def examples(root):
    build(root, [])
    for name, entries in EXAMPLE_TREES.items():
        build(os.path.join(root, name), entries)


def bench(root, name, files):
    """Makes root/name with files files, unless its marker says it is
    there already; returns whether it was made."""
    if files <= 0 or files % FILES_PER_LEAF:
        raise ValueError("%s: %d files is not a positive multiple of %d"
                         % (name, files, FILES_PER_LEAF))
    base = os.path.join(root, name)
    marker = base + ".complete"
    if os.path.exists(marker):
        return False
    umask = os.umask(0o022)
    try:
        os.makedirs(root, exist_ok=True)
        remove(base)
        for leaf in range(files // FILES_PER_LEAF):
            directory = os.path.join(base, "m%02d" % (leaf // LEAVES_PER_MID),
                                     "d%02d" % (leaf % LEAVES_PER_MID))
            os.makedirs(directory, exist_ok=True)
            for file in range(FILES_PER_LEAF):
                open(os.path.join(directory, "f%02d" % file), "w").close()
        open(marker, "w").close()
    finally:
        os.umask(umask)
    return True


def bench_tree(text):
    name, _, files = text.partition(":")
    if not name or "/" in name or not files.isdigit():
        raise argparse.ArgumentTypeError("expected NAME:FILES, got %r" % text)
    return name, int(files)


def main():
    head, _, rest = __doc__.partition("\n\n")
    parser = argparse.ArgumentParser(description=head,
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog=rest)
    commands = parser.add_subparsers(dest="command", required=True)
    tree = commands.add_parser("tree", help="a tree in the entry notation")
    tree.add_argument("root")
    tree.add_argument("entries", nargs="*")
    commands.add_parser("demo", help="the demo's tree").add_argument("root")
    commands.add_parser("examples", help="the example host's trees").add_argument("root")
    trees = commands.add_parser("bench", help="benchmark trees, each made once")
    trees.add_argument("root")
    trees.add_argument("trees", nargs="+", type=bench_tree, metavar="NAME:FILES")
    args = parser.parse_args()

    try:
        if args.command == "tree":
            build(args.root, args.entries)
        elif args.command == "demo":
            demo(args.root)
        elif args.command == "examples":
            examples(args.root)
        else:
            for name, files in args.trees:
                bench(args.root, name, files)
    except (OSError, ValueError) as error:
        print("make_tree.py: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
