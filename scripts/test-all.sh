#!/usr/bin/env bash
# Runs every test of the project on a Debian 12 machine, as root, installing
# what is missing first. Each step's output goes to the terminal and to
# build/logs/; the last line sums up the test cases of every step.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh || exit 1
mkdir -p build/logs

steps=(
  "host:scripts/test-host.sh"
  "reliability:scripts/test-reliability.sh"
  "windows:scripts/test-windows.sh"
)

passed=0
failed=0
failed_steps=()
for step in "${steps[@]}"; do
  name=${step%%:*}
  command=${step#*:}
  log="$root/build/logs/$name.log"
  echo "==== $name: $command"
  if bash "$command" 2>&1 | tee "$log"; then status=0; else status=1; fi
  # ctest closes with "N% tests passed, F tests failed out of T".
  while read -r fails total; do
    failed=$((failed + fails))
    passed=$((passed + total - fails))
  done < <(sed -n 's/.*tests passed, \([0-9]*\) tests failed out of \([0-9]*\).*/\1 \2/p' "$log")
  if ((status != 0)); then
    failed_steps+=("$name")
  fi
done

echo
if ((${#failed_steps[@]} > 0)); then
  echo "failed steps: ${failed_steps[*]}"
  # A step that broke before its tests ran still counts as a failure.
  ((failed == 0)) && failed=${#failed_steps[@]}
fi
echo "$passed passed, $failed failed"
((${#failed_steps[@]} == 0 && failed == 0))
