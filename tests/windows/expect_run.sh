#!/bin/bash
# Runs a program and checks its exit status and output:
#   expect_run.sh STATUS [PATTERN...] -- COMMAND [ARGS...]
# Each PATTERN (an extended regular expression, matched per line, with the
# "\r" of Windows line ends removed) must match a line of the output, which
# is printed in full.
set -u

if [ $# -lt 3 ]; then
  echo "usage: $0 STATUS [PATTERN...] -- COMMAND [ARGS...]" >&2
  exit 2
fi
expected_status=$1
shift
patterns=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  patterns+=("$1")
  shift
done
if [ $# -lt 2 ]; then
  echo "usage: $0 STATUS [PATTERN...] -- COMMAND [ARGS...]" >&2
  exit 2
fi
shift

output=$("$@" 2>&1)
status=$?
output=$(tr -d '\r' <<<"$output")
printf '%s\n' "$output"

failures=0
if [ "$status" -ne "$expected_status" ]; then
  echo "FAIL: exit status $status, expected $expected_status"
  failures=$((failures + 1))
fi
for pattern in "${patterns[@]}"; do
  if ! grep -Eq -- "$pattern" <<<"$output"; then
    echo "FAIL: no output line matches [$pattern]"
    failures=$((failures + 1))
  fi
done
exit $((failures == 0 ? 0 : 1))
