#!/usr/bin/env bash
# The demo: builds setperm.dll and setperm.exe, runs setperm.exe under Wine on
# a small tree, and shows per object, in walk order, the DACL Wine reported
# before the call and the DACL the library wrote (read from Wine's server
# trace), then the paths that failed and the result.
#
# On a fresh Debian 12 machine, as root, from the repository's root:
#   bash scripts/demo.sh
#
# The demo keeps its Wine prefix in build/windows/demo/prefix (set up on the
# first run, about 15 seconds) and the trace of the last run in
# build/windows/demo/trace.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

wine=/usr/lib/wine/wine64
wine_prefix=$root/cmake/wine-prefix.sh
demo_dir=$root/build/windows/demo
prefix=$demo_dir/prefix
tree_dos='C:\setperm-demo'
tree_unix=$prefix/drive_c/setperm-demo

if [[ -t 1 ]]; then bold=$'\033[1m' plain=$'\033[0m'; else bold= plain=; fi
step() { printf '\n%s[%s] %s%s\n' "$bold" "$1" "$2" "$plain"; }

step 1/4 "Installing what is missing (scripts/install-deps.sh)"
bash scripts/install-deps.sh

step 2/4 "Building setperm.dll and setperm.exe (CMake preset \"windows\", mingw-w64)"
cmake --preset windows >/dev/null
cmake --build --preset demo
bin=$root/build/windows/bin
ls -l "$bin/setperm.dll" "$bin/setperm.exe" | sed 's/^/  /'

export WINEPREFIX=$prefix WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8
unset LANG
step 3/4 "Preparing the Wine prefix and the demo tree $tree_dos"
if [[ ! -d $prefix/drive_c ]]; then
  echo "  setting up the Wine prefix $prefix (first run only)..."
fi
"$wine_prefix" ensure "$prefix"
# A fresh tree on every run: Wine derives the DACLs it reports from the Unix
# mode bits, which the previous run's writes changed. The object that fails
# is a FIFO, which Wine lists but whose attributes it cannot read; its name
# is in a directory whose name has an e acute.
python3 tools/make_tree.py demo "$tree_unix"
echo "  $tree_dos (on disk: $tree_unix)"
(cd "$tree_unix" && find . -mindepth 1 | LC_ALL=C sort | sed -e 's|^\./|    |' \
  -e 's|/|\\|g')
echo "  (Documents\\Café\\orders is a FIFO: the one object that will be left alone)"

step 4/4 "Running setperm.exe $tree_dos under Wine, with Wine's server trace on"
# The trace comes from the Wine server, so this run gets a server of its own,
# and the trace is complete once that server has exited.
"$wine_prefix" stop "$prefix"
set +e
WINEDEBUG=+server "$wine" "$bin/setperm.exe" "$tree_dos" \
  </dev/null >"$demo_dir/output.txt" 2>"$demo_dir/trace.txt"
status=$?
set -e
"$wine_prefix" wait "$prefix"

cat <<EOF

What the library did, object by object in walk order (from the server trace):
  read   the DACL Wine reported for the object before the call
  wrote  the DACL the library set: one grant per rule account, each limited
         by what the old DACL gave that account, inheritable (OI CI)
Wine keeps no DACLs of its own: it derives what it reports from the Unix
mode bits (LocalSystem full access, the file's owner as a SID, Everyone).
LocalSystem's existing entry, 0x001F01FF, limits its grant to that, without
GENERIC_ALL; Administrators and Authenticated Users, which the old DACL does
not name, get their full grants.

EOF
python3 tools/trace_dacls.py --root "$tree_dos" "$demo_dir/trace.txt" | sed 's/^./  &/'
echo "  An object the library could not even open (the FIFO) is not in the trace;"
echo "  it is among the objects left alone below, with the reason."
echo

python3 - "$demo_dir/output.txt" "$status" <<'EOF'
import sys

output = open(sys.argv[1], "rb").read().replace(b"\r\n", b"\n").splitlines()
status = int(sys.argv[2])
names = {0: "SETPERM_OK", 1: "SETPERM_NOT_FOUND", 2: "SETPERM_NO_MEMORY",
         3: "SETPERM_FAILED"}
print("What setperm.exe printed (each object left alone with the reason, then a summary):")
for line in output:
    # The paths come in the OEM code page, which setperm.exe's
    # manifest makes UTF-8; here they are shown as text, with the bytes of
    # each character outside ASCII beside.
    text = line.decode("utf-8", "replace")
    odd = " ".join("%s=%s" % (c, c.encode("utf-8").hex(" ").upper()) for c in text if ord(c) > 0x7F)
    print("  " + text + ("    [UTF-8 bytes: %s]" % odd if odd else ""))
failed = output[:-1]
print()
print("Objects left alone: %d" % len(failed))
for line in failed:
    print("  " + line.decode("utf-8", "replace").split(": ", 2)[-1])
print("Result: %d (%s), the exit status of setperm.exe" % (status, names.get(status, "?")))
EOF
echo
echo "The full trace is in $demo_dir/trace.txt; read it again with"
echo "  python3 tools/trace_dacls.py --root '$tree_dos' $demo_dir/trace.txt"
