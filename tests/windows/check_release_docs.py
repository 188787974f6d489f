#!/usr/bin/env python3
"""Every path the shipped README and host guide name exists in the tree.

    check_release_docs.py TREE

TREE is a release tree (an install prefix, or the unpacked archive's
directory). Read from TREE's README.md and docs/host-guide.md:
- every relative Markdown link, "[text](path)" or "[text](path#part)",
  taken from the document's own directory;
- every path into the tree, written as words separated by "/" whose first
  is one of the tree's top-level directories (bin/x64/setperm.dll,
  lib/cmake/setperm/, docs/performance.md), with ARCH standing for each
  architecture the tree holds (a path of an architecture the tree does not
  hold is not checked), taken from the tree's root;
- every Markdown file name (README.md, host-guide.md), which must be one
  of the tree's files.
Each must exist. Exit status 0 when all do, 1 otherwise.
"""

import os
import re
import sys

DOCUMENTS = ["README.md", "docs/host-guide.md"]
# The release's own top-level directories.
TOP = ["bin", "lib", "include", "nsis", "inno", "wix", "examples", "docs", "cmake"]
LINK = re.compile(r"\]\(([^)\s]+)\)")
PATH = re.compile(r"(?<![\w\\/:<>=$.-])((?:%s)/[\w./-]*)" % "|".join(TOP))
MARKDOWN = re.compile(r"(?<![\w/.-])([\w-]+\.md)\b")


def main():
    if len(sys.argv) != 2:
        print(__doc__.split("\n")[3].strip(), file=sys.stderr)
        return 2
    tree = sys.argv[1]
    archs = [arch for arch in ("x64", "x86") if os.path.isdir(os.path.join(tree, "bin", arch))]
    files = set()
    for directory, _, names in os.walk(tree):
        files.update(names)
    missing = []
    checked = 0
    for document in DOCUMENTS:
        path = os.path.join(tree, document)
        if not os.path.isfile(path):
            missing.append("%s itself" % document)
            continue
        with open(path, encoding="utf-8") as handle:
            text = handle.read()
        here = os.path.dirname(path)
        for target in LINK.findall(text):
            target = target.split("#")[0]
            if not target or re.match(r"^[a-z]+:", target):
                continue  # an anchor of the same page, or a URL
            checked += 1
            if not os.path.exists(os.path.join(here, target)):
                missing.append("%s: link %s" % (document, target))
        for name in PATH.findall(text):
            name = name.rstrip(".")
            # A path of one architecture, in a tree of the other only.
            if any(arch in name.split("/") and arch not in archs for arch in ("x64", "x86")):
                continue
            for arch in archs if "ARCH" in name else [None]:
                concrete = name.replace("ARCH", arch) if arch else name
                checked += 1
                if not os.path.exists(os.path.join(tree, concrete)):
                    missing.append("%s: %s" % (document, concrete))
        for name in MARKDOWN.findall(text):
            checked += 1
            if name not in files:
                missing.append("%s: file %s" % (document, name))
    if missing:
        print("%s: named in the documents but missing:\n  %s" % (tree, "\n  ".join(
            sorted(set(missing)))))
        return 1
    print("%s: the %d paths the documents name exist" % (tree, checked))
    return 0


if __name__ == "__main__":
    sys.exit(main())
