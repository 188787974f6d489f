#!/usr/bin/env bash
# The reliability runs beside the plain and sanitizer host suites of
# test-host.sh, each ending in CTest's summary line:
#   1. the host suite built with ThreadSanitizer (preset host-tsan), the
#      concurrent calls of threads_test among it;
#   2. the host suite under valgrind memcheck (preset valgrind, label
#      valgrind, in build/host: the plain host build's executable, not built
#      again): any memcheck error or leak fails its shard;
#   3. the two libFuzzer targets (preset fuzz, build/fuzz, clang), each for
#      SETPERM_FUZZ_SECONDS seconds (default 60) from fuzz/corpus.
# Every run goes on even when an earlier one failed; the exit status is
# non-zero when any of them did.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
fuzz_seconds=${SETPERM_FUZZ_SECONDS:-60}
status=0

# Each run's heading says how long the one before it took, so that every
# run's output still ends with its CTest summary.
previous=""
step() {
  if [[ -n $previous ]]; then
    echo "== $1 ($previous took ${SECONDS}s)"
  else
    echo "== $1"
  fi
  previous=${1%% *}
  SECONDS=0
}

# --- ThreadSanitizer -------------------------------------------------------
step "host-tsan"
if cmake --preset host-tsan >/dev/null && cmake --build --preset host-tsan -j "$jobs"; then
  ctest --preset host-tsan -j "$jobs" || status=1
else
  echo "host-tsan: build failed"
  status=1
fi

# --- valgrind memcheck -----------------------------------------------------
step "valgrind"
if cmake --preset valgrind >/dev/null && cmake --build --preset valgrind -j "$jobs"; then
  ctest --preset valgrind -j "$jobs" || status=1
else
  echo "valgrind: build failed"
  status=1
fi

# --- libFuzzer -------------------------------------------------------------
step "fuzz (${fuzz_seconds}s per target)"
# A build/fuzz configured from fuzz/ itself is configured again from here
# (its corpus stays).
if [[ -f build/fuzz/CMakeCache.txt ]] &&
   ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$(pwd)" build/fuzz/CMakeCache.txt; then
  rm -rf build/fuzz/CMakeCache.txt build/fuzz/CMakeFiles
fi
if cmake --preset fuzz -DSETPERM_FUZZ_SECONDS="$fuzz_seconds" >/dev/null &&
   cmake --build --preset fuzz -j "$jobs"; then
  mkdir -p build/logs
  ctest --preset fuzz -j "$jobs" >build/logs/fuzz-ctest.txt 2>&1 || status=1
  # What each target did, from its output in CTest's log.
  awk '/^[0-9]+\/[0-9]+ Test: / { name = $3 }
       /^stat::number_of_executed_units:/ { print "   " name ": " $2 " executions" }
       /^stat::peak_rss_mb:/ { print "   " name ": peak RSS " $2 " MB" }' \
    build/fuzz/Testing/Temporary/LastTest.log 2>/dev/null
  echo "   (fuzz took ${SECONDS}s)"
  cat build/logs/fuzz-ctest.txt
else
  echo "fuzz: build failed"
  status=1
fi

exit $status
