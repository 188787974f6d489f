#!/bin/bash
# Makes the release archive from the build with scripts/package.sh and
# checks what it holds:
#   check_archive.sh SOURCE_DIR BUILD_DIR OUTPUT_DIR VERSION DLL WITH_TOOL
# The archive must list exactly the install tree plus LICENSE, README.md
# and host-guide.md under setperm-VERSION-win64/, its checksum file must
# verify with sha256sum -c, and the DLL inside must be the built one.
set -u

if [ $# -ne 6 ]; then
  echo "usage: $0 SOURCE_DIR BUILD_DIR OUTPUT_DIR VERSION DLL WITH_TOOL" >&2
  exit 2
fi
source=$1
build=$2
output=$3
version=$4
dll=$5
with_tool=$6
name=setperm-$version-win64
archive=$output/$name.zip

rm -rf "$output"
if ! bash "$source/scripts/package.sh" --from-build "$build" "$output"; then
  echo "FAIL: scripts/package.sh --from-build $build $output"
  exit 1
fi

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

expected=(
  LICENSE
  README.md
  host-guide.md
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
expected_list=$(printf "$name/%s\n" "${expected[@]}" | LC_ALL=C sort)
if ! listing=$(unzip -Z1 "$archive"); then
  echo "FAIL: $archive is not a readable zip archive"
  exit 1
fi
# Directory entries end in "/"; only files are compared.
actual_list=$(grep -v '/$' <<<"$listing" | LC_ALL=C sort)
echo "archive $archive:"
sed 's/^/  /' <<<"$actual_list"
if [ "$actual_list" != "$expected_list" ]; then
  fail "the archive's files differ from the expected set:"
  diff <(echo "$expected_list") <(echo "$actual_list") | sed -n 's/^[<>]/  &/p'
fi

if ! (cd "$output" && sha256sum --quiet -c "$name.zip.sha256"); then
  fail "$name.zip.sha256 does not verify"
fi
grep -Eq "^[0-9a-f]{64}  $name\.zip$" "$output/$name.zip.sha256" ||
  fail "$name.zip.sha256 is not one sha256sum line for $name.zip"

unzip -p "$archive" "$name/bin/setperm.dll" | cmp -s - "$dll" ||
  fail "bin/setperm.dll in the archive is not the built DLL"
unzip -p "$archive" "$name/LICENSE" | grep -q '^MIT License' ||
  fail "LICENSE in the archive is not the MIT license"

if [ "$failures" -ne 0 ]; then
  echo "$archive: $failures check(s) failed"
  exit 1
fi
echo "$archive: install tree, LICENSE, README.md, host guide; checksum verifies"
