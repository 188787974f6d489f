#!/usr/bin/env bash
# Times setperm.dll under Wine on real trees of 10^4 and 10^5 files against
# two floors (bench/wine/floor_walk.h): the path floor, the platform calls a
# walk by path must make, and the handle floor, those of the walk by handle
# the library makes, and nothing else. The three run in one process, in
# turn, in an order that changes from round to round; the ratios of their
# times are library / path floor (what the design gains, with the library's
# own cost) and library / handle floor (the library's own cost). Then the
# cost of each platform call of both designs on its own
# (setperm_call_costs), on the first 20 leaf directories of the 10^4 tree.
#
# Then, when run as root, the library alone on trees of 50,000 and 200,000
# files where every object fails: the trees belong to root and the program
# runs as the user nobody (in a prefix of that user's), so Wine refuses every
# DACL write and every object is recorded. SETPERM_BENCH_FLOOR=0 leaves the
# floors and call costs out, SETPERM_BENCH_FAILING=0 the failing trees.
#
#   scripts/bench-wine.sh [ROUNDS_10K [ROUNDS_100K [ROUNDS_FAILING]]]
#                                              (default 12, 6 and 5)
#
# About 10 minutes with the defaults (docs/performance.md, "Reproducing").
# Builds in build/bench-windows and keeps everything else there too: a Wine
# prefix of its own (SETPERM_BENCH_PREFIX, default build/bench-windows/prefix),
# whose drive_c gets the trees, made once on the Unix side; the failing
# trees (build/bench-windows/failing) and the home of the user nobody with
# its prefix (build/bench-windows/nobody), which that user must be able to
# reach. The programs and the prefix's wineserver share one CPU
# (SETPERM_BENCH_CPU, default the last of the CPUs this process may run on):
# every platform call is a round trip to the server, and a round trip
# between two CPUs costs about twice as much and varies far more. The server
# is stopped at the end unless SETPERM_KEEP_WINESERVER=1.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds_small=${1:-12}
rounds_large=${2:-6}
rounds_failing=${3:-5}
# The last CPU of the process's affinity (nproc counts them, but they need
# not be numbered from 0).
cpu=${SETPERM_BENCH_CPU:-$(python3 -c 'import os; print(max(os.sched_getaffinity(0)))')}
build=build/bench-windows
prefix=${SETPERM_BENCH_PREFIX:-$PWD/$build/prefix}

cmake --preset bench-windows >/dev/null
cmake --build --preset bench-windows -j "$(nproc)"

fail_trees=$PWD/$build/failing
user_home=$PWD/$build/nobody

stop_wineserver() {
  [[ ${SETPERM_KEEP_WINESERVER:-0} == 1 ]] && return
  cmake/wine-prefix.sh stop "$prefix"
  if [[ -d $user_home/prefix ]]; then
    runuser -u nobody -- cmake/wine-prefix.sh stop "$user_home/prefix"
  fi
}
trap stop_wineserver EXIT

# The prefix and its persistent server, started afresh on the chosen CPU.
cmake/wine-prefix.sh stop "$prefix"
taskset -c "$cpu" cmake/wine-prefix.sh ensure "$prefix"

# The trees: tNNN\mNN\dNN\fNN, 100 files per leaf directory and 100 leaves
# per mid directory, as in the host benchmarks, made once.
python3 tools/make_tree.py bench "$prefix/drive_c/setperm-bench" t1e4:10000 t1e5:100000

echo "== machine: $(nproc) CPUs (runs on CPU $cpu), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(/usr/lib/wine/wine64 --version)"
if [[ ${SETPERM_BENCH_FLOOR:-1} == 1 ]]; then
  for tree in "t1e4 $rounds_small" "t1e5 $rounds_large"; do
    set -- $tree
    echo "== C:\\setperm-bench\\$1"
    taskset -c "$cpu" cmake/wine-run.sh "$prefix" "$build/bin/setperm_wine_bench.exe" \
      "C:\\setperm-bench\\$1" "$2" | tr -d '\r'
  done
  echo "== each call on its own: C:\\setperm-bench\\t1e4\\m00, 20 directories"
  taskset -c "$cpu" cmake/wine-run.sh "$prefix" "$build/bin/setperm_call_costs.exe" \
    "C:\\setperm-bench\\t1e4\\m00" 20 5 | tr -d '\r'
fi

if [[ ${SETPERM_BENCH_FAILING:-1} != 1 ]]; then
  exit 0
fi
if [[ $(id -u) -ne 0 ]]; then
  echo "== failing trees skipped: they need root (root's trees, run as nobody)"
  exit 0
fi
# Root's trees, readable by all (directories 755, files 644), and a prefix
# of nobody's own, whose server is started afresh on the chosen CPU.
python3 tools/make_tree.py bench "$fail_trees" f50k:50000 f200k:200000
mkdir -p "$user_home"
chown nobody:nogroup "$user_home"
if ! runuser -u nobody -- test -r "$fail_trees/f50k" -a -x "$fail_trees/f50k" -a -w "$user_home"; then
  echo "== failing trees skipped: the user nobody cannot reach $fail_trees and $user_home" \
       "(every directory above them needs o+x)"
  exit 0
fi
as_nobody() {
  runuser -u nobody -- env HOME="$user_home" WINEDEBUG=-all "$@"
}
as_nobody cmake/wine-prefix.sh stop "$user_home/prefix"
as_nobody taskset -c "$cpu" cmake/wine-prefix.sh ensure "$user_home/prefix"
fail_dir="Z:${fail_trees//\//\\}"
echo "== every object failing, as nobody: $fail_dir\\f50k against $fail_dir\\f200k"
as_nobody taskset -c "$cpu" cmake/wine-run.sh "$user_home/prefix" \
  "$build/bin/setperm_wine_bench.exe" --growth \
  "$fail_dir\\f50k" "$fail_dir\\f200k" "$rounds_failing" | tr -d '\r'
