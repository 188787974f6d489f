#!/bin/bash
# Makes the release archive from one or two Windows builds with
# scripts/package.sh and checks what it holds:
#   check_archive.sh SOURCE_DIR OUTPUT_DIR VERSION WITH_TOOL BUILD_DIR [BUILD_DIR]
# The archive must list exactly the install trees of the builds' archi-
# tectures under setperm-VERSION-windows/ (LICENSE, the release's README.md
# and docs/ are part of them), every path its README and host guide name
# must exist in it (check_release_docs.py), its checksum file must verify with sha256sum -c,
# and each bin/ARCH/setperm.dll and setperm-msi.dll inside must be that
# build's DLL. The
# archive is left unpacked in OUTPUT_DIR/unpacked for the consumer tests.
set -u
source "$(dirname "${BASH_SOURCE[0]}")/check_common.sh"

[ $# -ge 5 ] && [ $# -le 6 ] || usage SOURCE_DIR OUTPUT_DIR VERSION WITH_TOOL BUILD_DIR "[BUILD_DIR]"
source=$1
output=$2
version=$3
with_tool=$4
shift 4
builds=("$@")
name=setperm-$version-windows
archive=$output/$name.zip

archs=()
for build in "${builds[@]}"; do
  arch=$(build_arch "$build")
  [ -n "$arch" ] || stop "$build is not a configured Windows build"
  [ -f "$build/bin/setperm.dll" ] || stop "$build has not been built"
  archs+=("$arch")
done
echo "builds: ${builds[*]} (${archs[*]})"

rm -rf "$output"
bash "$source/scripts/package.sh" --from-build "$output" "${builds[@]}" ||
  stop "scripts/package.sh --from-build $output ${builds[*]}"

# The install trees, under one top directory.
expected_list=$(installed_files "$with_tool" "${archs[@]}" | sed "s|^|$name/|" | LC_ALL=C sort)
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

for index in "${!builds[@]}"; do
  arch=${archs[$index]}
  for dll in setperm.dll setperm-msi.dll; do
    unzip -p "$archive" "$name/bin/$arch/$dll" | cmp -s - "${builds[$index]}/bin/$dll" ||
      fail "bin/$arch/$dll in the archive is not the DLL of ${builds[$index]}"
  done
done
unzip -p "$archive" "$name/LICENSE" | grep -q '^MIT License' ||
  fail "LICENSE in the archive is not the MIT license"

unzip -q "$archive" -d "$output/unpacked" || fail "$archive does not unpack"
unzip -p "$archive" "$name/README.md" | cmp -s - "$source/docs/release-readme.md" ||
  fail "README.md in the archive is not docs/release-readme.md"
python3 "$source/tests/windows/check_release_docs.py" "$output/unpacked/$name" ||
  fail "the archive's README or host guide names a path it does not hold"

finish "$archive" "install trees of ${archs[*]}, the documents' paths in it; checksum verifies"
