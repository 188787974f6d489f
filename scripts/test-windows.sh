#!/usr/bin/env bash
# Cross-builds setperm.dll and the Windows test programs with mingw-w64 and
# runs them under Wine through CTest (preset "windows", build/windows).
# The Wine prefix lives in build/windows/wineprefix and is set up on first
# use. Its wineserver is stopped at the end, unless SETPERM_KEEP_WINESERVER=1
# keeps it for faster reruns; an interrupted run stops it too.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
prefix=$(pwd)/build/windows/wineprefix

stop_wineserver() {
  if [[ ${SETPERM_KEEP_WINESERVER:-0} != 1 && -d $prefix ]]; then
    WINEPREFIX=$prefix /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  fi
}
trap stop_wineserver EXIT

echo "== windows"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
ctest --preset windows -j "$jobs"
