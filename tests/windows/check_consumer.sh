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

if [ $# -lt 6 ]; then
  echo "usage: $0 CMAKE TOOLCHAIN PREFIX VERSION WORK_DIR EMULATOR..." >&2
  exit 2
fi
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
if ! "$cmake" -S "$source" -B "$work" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -Dsetperm_DIR="$prefix/lib/cmake/setperm" \
  -DSETPERM_CONSUMER_VERSION="$version"; then
  echo "FAIL: the consumer project does not configure against $prefix"
  exit 1
fi
if ! "$cmake" --build "$work"; then
  echo "FAIL: the consumer project does not build against $prefix"
  exit 1
fi
if [ ! -f "$work/setperm.dll" ]; then
  echo "FAIL: setperm.dll was not copied beside the consumer program"
  exit 1
fi
cmp -s "$prefix/bin/setperm.dll" "$work/setperm.dll" ||
  { echo "FAIL: the DLL beside the consumer is not the installed one"; exit 1; }

"$@" "$work/consumer.exe"
status=$?
if [ "$status" -ne 0 ]; then
  echo "FAIL: consumer.exe exited with $status"
  exit 1
fi
