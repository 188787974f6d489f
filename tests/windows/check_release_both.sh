#!/bin/bash
# The release as scripts/package.sh makes it, from the x64 and the x86 build:
#   check_release_both.sh SOURCE_DIR OUTPUT_DIR VERSION WITH_TOOL CMAKE
#                         THIS_BUILD OTHER_BUILD EMULATOR...
# Packs the two builds into one archive (check_archive.sh), then builds the
# consumer project against the unpacked archive with each architecture's
# toolchain and runs both (check_consumer.sh): find_package(setperm) must
# pick bin/x64 for the 64-bit consumer and bin/x86 for the 32-bit one.
# OTHER_BUILD is the other architecture's preset build; until it has been
# built (bin/setperm.dll) the check is skipped, status 77.
set -u
source "$(dirname "${BASH_SOURCE[0]}")/check_common.sh"

[ $# -ge 8 ] || usage SOURCE_DIR OUTPUT_DIR VERSION WITH_TOOL CMAKE THIS_BUILD OTHER_BUILD EMULATOR...
source=$1
output=$2
version=$3
with_tool=$4
cmake=$5
this_build=$6
other_build=$7
shift 7
here=$(dirname "${BASH_SOURCE[0]}")

if [ ! -f "$other_build/bin/setperm.dll" ] || [ -z "$(build_arch "$other_build")" ]; then
  echo "skipped: the other architecture's build $other_build has not been built"
  exit 77
fi

# x64 first, as a reader of the archive's listing expects.
builds=("$this_build" "$other_build")
[ "$(build_arch "$this_build")" = x64 ] || builds=("$other_build" "$this_build")

bash "$here/check_archive.sh" "$source" "$output" "$version" "$with_tool" "${builds[@]}" ||
  stop "the two-architecture archive"

tree=$output/unpacked/setperm-$version-windows
for row in "x64 mingw-w64-x86_64.cmake" "x86 mingw-w64-i686.cmake"; do
  read -r arch toolchain <<<"$row"
  bash "$here/check_consumer.sh" "$cmake" "$source/cmake/$toolchain" "$tree" "$version" \
    "$output/consumer-$arch" "$arch" "$@" ||
    fail "the $arch consumer against the two-architecture archive"
done

finish "$tree" "x64 and x86 consumers each found and ran their own setperm.dll"
