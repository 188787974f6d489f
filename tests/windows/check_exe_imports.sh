#!/bin/bash
# Checks that a released program is one file that runs on a bare system:
#   check_exe_imports.sh OBJDUMP EXE
# its import table names system DLLs only (KERNEL32, ADVAPI32, msvcrt,
# ntdll): no setperm.dll, no C++ runtime, libgcc or winpthread DLL.
# Every finding is printed; the status is 1 when any check fails.
set -u
source "$(dirname "${BASH_SOURCE[0]}")/check_common.sh"

[ $# -eq 2 ] || usage OBJDUMP EXE
objdump=$1
exe=$2

if ! headers=$("$objdump" -p "$exe"); then
  stop "$objdump -p $exe did not run"
fi
imports=$(sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' <<<"$headers")
echo "imports: $(tr '\n' ' ' <<<"$imports")"
grep -qix 'kernel32.dll' <<<"$imports" || fail "no import from KERNEL32.dll (is the import table being read?)"
while read -r name; do
  [ -n "$name" ] || continue
  case ${name,,} in
  kernel32.dll | advapi32.dll | msvcrt.dll | ntdll.dll) ;;
  *) fail "imports $name, which is not a system DLL" ;;
  esac
done <<<"$imports"

finish "$exe" "system imports only"
