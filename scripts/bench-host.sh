#!/usr/bin/env bash
# Host benchmarks over the emulated platform (preset "host", build/host):
# the summary and composition per object for DACLs of 3, 10 and 50 entries,
# then whole calls on trees of 10^4 to 10^6 objects, every object succeeding
# or failing, with their growth from size to size. Prints figures only; it
# never fails on what it measures. Takes about seven minutes and 2 GB of
# memory (the largest volumes are held in memory).
#
# Both programs run on one CPU (SETPERM_BENCH_CPU, default the last one), so
# that the scheduler moving them does not show in the figures. Extra
# arguments go to the tree benchmark, e.g. --benchmark_filter=Tree or
# --growth_rounds=0.
set -euo pipefail
cd "$(dirname "$0")/.."
cpu=${SETPERM_BENCH_CPU:-$(($(nproc) - 1))}

cmake --preset host >/dev/null
cmake --build --preset host -j "$(nproc)" --target setperm_bench_rules setperm_bench_tree

echo "== machine: $(nproc) CPUs (runs on CPU $cpu), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
echo "== summary and composition (Time = time per object; five runs of each)"
taskset -c "$cpu" build/host/bench/setperm_bench_rules \
  --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
echo
echo "== whole calls on emulated trees"
taskset -c "$cpu" build/host/bench/setperm_bench_tree "$@"
