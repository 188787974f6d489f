#!/bin/bash
# Builds the consumer project (tests/windows/consumer) against an installed
# setperm and runs it:
#   check_consumer.sh CMAKE TOOLCHAIN PREFIX VERSION WORK_DIR ARCH EMULATOR...
#   check_consumer.sh --expect-not-found CMAKE TOOLCHAIN PREFIX VERSION WORK_DIR ARCH
# The project is configured with a cross toolchain of ARCH (x64 or x86),
# finds the package in PREFIX through find_package(setperm VERSION), which
# must pick that architecture's DLL; it builds its program (which copies
# setperm.dll beside itself) and runs it with EMULATOR (the Wine runner and
# its prefix). The program's own checks decide the status.
# With --expect-not-found, PREFIX holds no ARCH build: find_package must
# fail, and say that this architecture is what is missing.
set -u
source "$(dirname "${BASH_SOURCE[0]}")/check_common.sh"

expect_not_found=0
if [ "${1:-}" = --expect-not-found ]; then
  expect_not_found=1
  shift
fi
[ $# -ge $((6 + 1 - expect_not_found)) ] ||
  usage "[--expect-not-found] CMAKE TOOLCHAIN PREFIX VERSION WORK_DIR ARCH EMULATOR..."
cmake=$1
toolchain=$2
prefix=$3
version=$4
work=$5
arch=$6
shift 6
source=$(cd "$(dirname "$0")/consumer" && pwd)

rm -rf "$work"
# The toolchain confines package searches to the mingw-w64 sysroot, so the
# package directory is named directly, as a cross-building host would.
configure_log=$(mktemp)
trap 'rm -f "$configure_log"' EXIT
"$cmake" -S "$source" -B "$work" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -Dsetperm_DIR="$prefix/lib/cmake/setperm" \
  -DSETPERM_CONSUMER_VERSION="$version" -DSETPERM_CONSUMER_ARCH="$arch" \
  >"$configure_log" 2>&1
configured=$?
cat "$configure_log"

if [ "$expect_not_found" = 1 ]; then
  [ "$configured" -ne 0 ] ||
    stop "a $arch consumer configured against $prefix, which has no $arch build"
  grep -q "has no $arch build" "$configure_log" ||
    stop "find_package failed for the $arch consumer without saying that $arch is missing"
  echo "$prefix: a $arch consumer is told the $arch build is missing"
  exit 0
fi

[ "$configured" -eq 0 ] || stop "the $arch consumer project does not configure against $prefix"
"$cmake" --build "$work" ||
  stop "the $arch consumer project does not build against $prefix"
[ -f "$work/setperm.dll" ] ||
  stop "setperm.dll was not copied beside the consumer program"
cmp -s "$prefix/bin/$arch/setperm.dll" "$work/setperm.dll" ||
  stop "the DLL beside the $arch consumer is not the installed bin/$arch/setperm.dll"

"$@" "$work/consumer.exe"
status=$?
[ "$status" -eq 0 ] || stop "the $arch consumer.exe exited with $status"
