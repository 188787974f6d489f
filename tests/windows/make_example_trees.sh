#!/bin/bash
# Creates the trees the example host runs on, afresh:
#   make_example_trees.sh ROOT
# ROOT/standard, ROOT/admins-only, ROOT/def-import and ROOT/installed-tool
# each hold
#   a.txt, sub/b.txt, sub/deeper/c.txt
# and ROOT/with-link holds the same plus "link", a symbolic link to sub,
# which Wine lists as a directory reparse point: the library reports it as
# failed and leaves it alone.
set -eu

if [ $# -ne 1 ]; then
  echo "usage: $0 ROOT" >&2
  exit 2
fi
root=$1
rm -rf "$root"
for tree in standard admins-only def-import installed-tool with-link; do
  mkdir -p "$root/$tree/sub/deeper"
  echo a >"$root/$tree/a.txt"
  echo b >"$root/$tree/sub/b.txt"
  echo c >"$root/$tree/sub/deeper/c.txt"
done
ln -s sub "$root/with-link/link"
