# What the check scripts of tests/windows share; each sources it with
#   source "$(dirname "${BASH_SOURCE[0]}")/check_common.sh"
# A check that fails prints a "FAIL:" line. The status is 2 for a usage
# error, 1 when a check failed, 0 when every check passed.

# usage ARGUMENTS...: the script's usage line on stderr, then status 2.
usage() {
  echo "usage: $0 $*" >&2
  exit 2
}

# stop MESSAGE: a failure the later checks cannot run after; status 1.
stop() {
  echo "FAIL: $*"
  exit 1
}

# fail MESSAGE: a failed check; the script goes on, and finish counts it.
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# finish SUBJECT SUMMARY: status 1 with the number of failed checks, or the
# summary when none failed.
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$1: $failures check(s) failed"
    exit 1
  fi
  echo "$1: $2"
}

# installed_files WITH_TOOL: the released files of the install tree, relative
# to its root, sorted, one a line; WITH_TOOL is 1 when setperm.exe is part of
# the release.
installed_files() {
  local files=(
    bin/setperm.dll
    include/setperm.h
    lib/cmake/setperm/setpermConfig.cmake
    lib/cmake/setperm/setpermConfigVersion.cmake
    lib/libsetperm.dll.a
    lib/setperm.def
  )
  if [ "$1" = 1 ]; then
    files+=(bin/setperm.exe)
  fi
  printf '%s\n' "${files[@]}" | LC_ALL=C sort
}

# compare_file_sets HEADING EXPECTED ACTUAL MESSAGE: prints the ACTUAL list
# under HEADING and, when it is not the EXPECTED list, fails with MESSAGE and
# the lines in which the two differ.
compare_file_sets() {
  echo "$1"
  sed 's/^/  /' <<<"$3"
  if [ "$3" != "$2" ]; then
    fail "$4"
    diff <(echo "$2") <(echo "$3") | sed -n 's/^[<>]/  &/p'
  fi
}
