#!/bin/bash
# Builds the consumer project (tests/windows/consumer) against an installed
# setperm and runs it:
#   check_consumer.sh CMAKE TOOLCHAIN PREFIX VERSION WORK_DIR EMULATOR...
# The project is configured with the same cross toolchain as the library,
# finds the package in PREFIX through find_package(setperm VERSION), builds
# its program (which copies setperm.dll beside itself) and runs it with
# EMULATOR (the Wine runner and its prefix). The program's own checks
# decide the status.
set -u
source "$(dirname "${BASH_SOURCE[0]}")/check_common.sh"

[ $# -ge 6 ] || usage CMAKE TOOLCHAIN PREFIX VERSION WORK_DIR EMULATOR...
cmake=$1
toolchain=$2
prefix=$3
version=$4
work=$5
shift 5
source=$(cd "$(dirname "$0")/consumer" && pwd)

rm -rf "$work"
# The toolchain confines package searches to the mingw-w64 sysroot, so the
# package directory is named directly, as a cross-building host would.
"$cmake" -S "$source" -B "$work" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -Dsetperm_DIR="$prefix/lib/cmake/setperm" \
  -DSETPERM_CONSUMER_VERSION="$version" ||
  stop "the consumer project does not configure against $prefix"
"$cmake" --build "$work" ||
  stop "the consumer project does not build against $prefix"
[ -f "$work/setperm.dll" ] ||
  stop "setperm.dll was not copied beside the consumer program"
cmp -s "$prefix/bin/setperm.dll" "$work/setperm.dll" ||
  stop "the DLL beside the consumer is not the installed one"

"$@" "$work/consumer.exe"
status=$?
[ "$status" -eq 0 ] || stop "consumer.exe exited with $status"
