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

# installed_files WITH_TOOL ARCH...: the released files of an install tree
# holding the builds of the given architectures (x64, x86), relative to its
# root, sorted, one a line; WITH_TOOL is 1 when setperm.exe is part of the
# release. The header, the package configuration, the installer sources
# and their examples are shared; the rest lies in a directory per
# architecture.
installed_files() {
  local with_tool=$1
  shift
  local files=(
    include/setperm.h
    lib/cmake/setperm/setpermConfig.cmake
    lib/cmake/setperm/setpermConfigVersion.cmake
    nsis/setperm.nsh
    inno/setperm.iss
    wix/setperm.wxi
    examples/installer.nsi
    examples/installer.iss
    examples/product.wxs
    examples/example_host.c
    cmake/utf8-code-page.manifest
    cmake/utf8-code-page.rc
    docs/host-guide.md
    docs/performance.md
    README.md
    LICENSE
  )
  local arch
  for arch in "$@"; do
    files+=(bin/$arch/setperm.dll bin/$arch/setperm-msi.dll lib/$arch/libsetperm.dll.a
      lib/$arch/setperm.def)
    if [ "$with_tool" = 1 ]; then
      files+=(bin/$arch/setperm.exe)
    fi
  done
  printf '%s\n' "${files[@]}" | LC_ALL=C sort
}

# build_arch BUILD_DIR: the architecture (x64 or x86) of a configured
# Windows build, as its cache records it; empty for any other directory.
build_arch() {
  sed -n 's/^SETPERM_WINDOWS_ARCH:INTERNAL=//p' "$1/CMakeCache.txt" 2>/dev/null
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
