#!/bin/bash
# Installs the Windows build into a fresh prefix and checks the file set:
#   check_install_tree.sh CMAKE BUILD_DIR PREFIX SOURCE_DIR DLL WITH_TOOL ARCH DEF
# DLL is the built setperm.dll; WITH_TOOL is 1 when the build has
# setperm.exe; ARCH (x64 or x86) is the build's architecture and DEF its
# module-definition file. The prefix must hold exactly the released files of
# one architecture; the header, the installer sources and the examples must
# be the source tree's, lib/ARCH/setperm.def a copy of DEF, and the DLLs
# (setperm.dll, and setperm-msi.dll beside it) the built ones. The prefix is
# left for the consumer tests.
set -u
source "$(dirname "${BASH_SOURCE[0]}")/check_common.sh"

[ $# -eq 8 ] || usage CMAKE BUILD_DIR PREFIX SOURCE_DIR DLL WITH_TOOL ARCH DEF
cmake=$1
build=$2
prefix=$3
source=$4
dll=$5
with_tool=$6
arch=$7
def=$8

rm -rf "$prefix"
"$cmake" --install "$build" --prefix "$prefix" ||
  stop "cmake --install $build --prefix $prefix"

expected_list=$(installed_files "$with_tool" "$arch")
actual_list=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort)
compare_file_sets "installed:" "$expected_list" "$actual_list" \
  "file set differs from the released set:"

same() {
  cmp -s "$1" "$2" || fail "$2 is not a copy of $1"
}
same "$source/include/setperm.h" "$prefix/include/setperm.h"
for shared in nsis/setperm.nsh inno/setperm.iss wix/setperm.wxi examples/installer.nsi \
  examples/installer.iss examples/product.wxs examples/example_host.c LICENSE \
  docs/host-guide.md docs/performance.md cmake/utf8-code-page.manifest cmake/utf8-code-page.rc; do
  same "$source/$shared" "$prefix/$shared"
done
same "$source/docs/release-readme.md" "$prefix/README.md"
python3 "$source/tests/windows/check_release_docs.py" "$prefix" ||
  fail "the installed README or host guide names a path the tree does not hold"
# The example product builds from the tree, as its comment says (it names
# README.md and LICENSE), when wixl is there.
if command -v wixl >/dev/null; then
  (cd "$prefix" && wixl -a "$arch" -D Arch="$arch" -I wix -o "$(dirname "$prefix")/example-$arch.msi"     examples/product.wxs) || fail "examples/product.wxs does not build from the installed tree"
fi
same "$def" "$prefix/lib/$arch/setperm.def"
same "$dll" "$prefix/bin/$arch/setperm.dll"
same "$(dirname "$dll")/setperm-msi.dll" "$prefix/bin/$arch/setperm-msi.dll"

# The import library names the DLL the host will load; on x86 it offers the
# decorated name of the __stdcall declaration (see cmake/windows-def.cmake).
implib=$prefix/lib/$arch/libsetperm.dll.a
if [ -f "$implib" ]; then
  grep -aq 'setperm\.dll' "$implib" || fail "lib/$arch/libsetperm.dll.a does not import from setperm.dll"
  if [ "$arch" = x86 ]; then
    for symbol in __imp__setPermissions@16 __imp__setPermissionsW@16; do
      grep -aq "$symbol" "$implib" ||
        fail "lib/x86/libsetperm.dll.a has no $symbol for the header's __stdcall declaration"
    done
  fi
fi

finish "$prefix" "the released file set of $arch"
