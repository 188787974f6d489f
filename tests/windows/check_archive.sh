#!/bin/bash
# Makes the release archive from the build with scripts/package.sh and
# checks what it holds:
#   check_archive.sh SOURCE_DIR BUILD_DIR OUTPUT_DIR VERSION DLL WITH_TOOL
# The archive must list exactly the install tree plus LICENSE, README.md
# and host-guide.md under setperm-VERSION-win64/, its checksum file must
# verify with sha256sum -c, and the DLL inside must be the built one.
set -u
source "$(dirname "${BASH_SOURCE[0]}")/check_common.sh"

[ $# -eq 6 ] || usage SOURCE_DIR BUILD_DIR OUTPUT_DIR VERSION DLL WITH_TOOL
source=$1
build=$2
output=$3
version=$4
dll=$5
with_tool=$6
name=setperm-$version-win64
archive=$output/$name.zip

rm -rf "$output"
bash "$source/scripts/package.sh" --from-build "$build" "$output" ||
  stop "scripts/package.sh --from-build $build $output"

# The install tree and the three documents, under one top directory.
expected_list=$({
  printf '%s\n' LICENSE README.md host-guide.md
  installed_files "$with_tool"
} | sed "s|^|$name/|" | LC_ALL=C sort)
listing=$(unzip -Z1 "$archive") || stop "$archive is not a readable zip archive"
# Directory entries end in "/"; only files are compared.
actual_list=$(grep -v '/$' <<<"$listing" | LC_ALL=C sort)
compare_file_sets "archive $archive:" "$expected_list" "$actual_list" \
  "the archive's files differ from the expected set:"

if ! (cd "$output" && sha256sum --quiet -c "$name.zip.sha256"); then
  fail "$name.zip.sha256 does not verify"
fi
grep -Eq "^[0-9a-f]{64}  $name\.zip$" "$output/$name.zip.sha256" ||
  fail "$name.zip.sha256 is not one sha256sum line for $name.zip"

unzip -p "$archive" "$name/bin/setperm.dll" | cmp -s - "$dll" ||
  fail "bin/setperm.dll in the archive is not the built DLL"
unzip -p "$archive" "$name/LICENSE" | grep -q '^MIT License' ||
  fail "LICENSE in the archive is not the MIT license"

finish "$archive" "install tree, LICENSE, README.md, host guide; checksum verifies"
