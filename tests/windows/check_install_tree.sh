#!/bin/bash
# Installs the Windows build into a fresh prefix and checks the file set:
#   check_install_tree.sh CMAKE BUILD_DIR PREFIX SOURCE_DIR DLL WITH_TOOL
# DLL is the built setperm.dll; WITH_TOOL is 1 when the build has
# setperm.exe. The prefix must hold exactly the released files; the header
# and the .def file must be the source tree's, and the DLL the built one.
# The prefix is left for the consumer test.
set -u

if [ $# -ne 6 ]; then
  echo "usage: $0 CMAKE BUILD_DIR PREFIX SOURCE_DIR DLL WITH_TOOL" >&2
  exit 2
fi
cmake=$1
build=$2
prefix=$3
source=$4
dll=$5
with_tool=$6

rm -rf "$prefix"
if ! "$cmake" --install "$build" --prefix "$prefix"; then
  echo "FAIL: cmake --install $build --prefix $prefix"
  exit 1
fi

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

expected=(
  bin/setperm.dll
  include/setperm.h
  lib/cmake/setperm/setpermConfig.cmake
  lib/cmake/setperm/setpermConfigVersion.cmake
  lib/libsetperm.dll.a
  lib/setperm.def
)
if [ "$with_tool" = 1 ]; then
  expected+=(bin/setperm.exe)
fi
expected_list=$(printf '%s\n' "${expected[@]}" | LC_ALL=C sort)
actual_list=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort)
echo "installed:"
sed 's/^/  /' <<<"$actual_list"
if [ "$actual_list" != "$expected_list" ]; then
  fail "file set differs from the released set:"
  diff <(echo "$expected_list") <(echo "$actual_list") | sed -n 's/^[<>]/  &/p'
fi

same() {
  cmp -s "$1" "$2" || fail "$2 is not a copy of $1"
}
same "$source/include/setperm.h" "$prefix/include/setperm.h"
same "$source/src/setperm.def" "$prefix/lib/setperm.def"
same "$dll" "$prefix/bin/setperm.dll"

# The import library names the DLL the host will load.
if [ -f "$prefix/lib/libsetperm.dll.a" ]; then
  grep -aq 'setperm\.dll' "$prefix/lib/libsetperm.dll.a" ||
    fail "lib/libsetperm.dll.a does not import from setperm.dll"
fi

if [ "$failures" -ne 0 ]; then
  echo "$prefix: $failures check(s) failed"
  exit 1
fi
echo "$prefix: the released file set"
