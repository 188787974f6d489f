#!/usr/bin/env bash
# Cross-builds setperm.dll and the Windows test programs with mingw-w64 for
# x64 (preset "windows", build/windows) and x86 (preset "windows-x86",
# build/windows-x86), and runs each build's tests under Wine through CTest:
# the x64 build's under 64-bit Wine, the x86 build's under 32-bit Wine.
#
# Both builds are made before any test runs, so each preset's
# two-architecture release test finds the other build. The presets' tests
# run one after the other: that test installs the other build, which
# writes into the other build tree.
#
# Each build's Wine prefix lives in its wineprefix/ directory and is set up
# on first use. The wineservers are stopped at the end, unless
# SETPERM_KEEP_WINESERVER=1 keeps them for faster reruns; an interrupted run
# stops them too.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
presets=(windows windows-x86)

stop_wineservers() {
  [[ ${SETPERM_KEEP_WINESERVER:-0} == 1 ]] && return
  local preset prefix
  for preset in "${presets[@]}"; do
    for prefix in "build/$preset/wineprefix" "build/$preset/e2e/prefix" \
      "build/$preset"/e2e/slot-*/prefix "build/$preset/msi/prefix"; do
      cmake/wine-prefix.sh stop "$prefix"
    done
  done
}
trap stop_wineservers EXIT

for preset in "${presets[@]}"; do
  echo "== build $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done

status=0
for preset in "${presets[@]}"; do
  echo "== test $preset"
  ctest --preset "$preset" -j "$jobs" || status=1
done
exit "$status"
