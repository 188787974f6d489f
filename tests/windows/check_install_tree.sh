#!/bin/bash
# Installs the Windows build into a fresh prefix and checks the file set:
#   check_install_tree.sh CMAKE BUILD_DIR PREFIX SOURCE_DIR DLL WITH_TOOL
# DLL is the built setperm.dll; WITH_TOOL is 1 when the build has
# setperm.exe. The prefix must hold exactly the released files; the header
# and the .def file must be the source tree's, and the DLL the built one.
# The prefix is left for the consumer test.
set -u
source "$(dirname "${BASH_SOURCE[0]}")/check_common.sh"

[ $# -eq 6 ] || usage CMAKE BUILD_DIR PREFIX SOURCE_DIR DLL WITH_TOOL
cmake=$1
build=$2
prefix=$3
source=$4
dll=$5
with_tool=$6

rm -rf "$prefix"
"$cmake" --install "$build" --prefix "$prefix" ||
  stop "cmake --install $build --prefix $prefix"

expected_list=$(installed_files "$with_tool")
actual_list=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort)
compare_file_sets "installed:" "$expected_list" "$actual_list" \
  "file set differs from the released set:"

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

finish "$prefix" "the released file set"
