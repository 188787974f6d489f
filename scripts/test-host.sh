#!/usr/bin/env bash
# Builds the host presets (emulated platform) and runs their tests: the plain
# build, then the same suite under AddressSanitizer and UndefinedBehaviorSanitizer
# (the test preset sets the sanitizers' options).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

for preset in host host-asan; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
