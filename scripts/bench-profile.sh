#!/usr/bin/env bash
# Splits the cost of whole calls between the library's own code and the
# emulated platform it calls, with callgrind (valgrind), so that the
# library's share can be seen apart from the emulation's:
#   - the summary and composition of DACLs of 3, 10 and 50 entries;
#   - trees of 10^4 and 10^5 files, every object succeeding, then failing:
#     instructions per object;
#   - failing trees of 50,000 and 200,000 files.
# Only setPermissions (or the summary and composition) is collected; building
# the tree is not. Takes about five minutes. Prints figures only.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset host >/dev/null
cmake --build --preset host -j "$(nproc)" --target setperm_bench_profile

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# profile TITLE COLLECT VALGRIND_OPTIONS -- PROGRAM_ARGUMENTS
profile() {
  local title=$1 collect=$2 options=()
  shift 2
  while [[ $1 != -- ]]; do
    options+=("$1")
    shift
  done
  shift
  echo "== $title"
  local line
  line=$(valgrind --tool=callgrind --toggle-collect="$collect" \
    "${options[@]}" --callgrind-out-file="$out/profile" \
    build/host/bench/setperm_bench_profile "$@" 2>/dev/null)
  echo "run: $line" | sed 's/, [0-9.]* s, [0-9]* ns\/object//'
  python3 bench/callgrind_split.py "$out/profile" "${line%% objects*}"
  echo
}

for entries in 3 10 50; do
  profile "summary and composition, DACL of $entries entries" 'profileRules*' \
    -- --dacl "$entries"
done
for files in 10000 100000; do
  profile "$files files, every object succeeding" setPermissions -- "$files"
  profile "$files files, every object failing" setPermissions -- "$files" --fail
done
for files in 50000 200000; do
  profile "$files files, every object failing" setPermissions -- "$files" --fail
done
