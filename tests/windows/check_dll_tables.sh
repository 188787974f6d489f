#!/bin/bash
# Checks the shape of a released setperm.dll from its PE headers:
#   check_dll_tables.sh OBJDUMP DLL
# - a PE32+ image for x86-64, marked as a DLL;
# - its export table holds one entry, named setPermissions with no
#   decoration;
# - its import table names system DLLs only, so it loads on a bare system:
#   no C++ runtime, libgcc or winpthread DLL.
# Every finding is printed; the status is 1 when any check fails.
set -u
source "$(dirname "${BASH_SOURCE[0]}")/check_common.sh"

[ $# -eq 2 ] || usage OBJDUMP DLL
objdump=$1
dll=$2

if ! headers=$("$objdump" -p "$dll"); then
  echo "FAIL: $objdump -p $dll did not run" >&2
  exit 1
fi

# Image kind.
grep -q 'file format pei-x86-64' <<<"$headers" || fail "not an x86-64 PE image"
grep -Eq '^Magic[[:space:]]+020b[[:space:]]+\(PE32\+\)' <<<"$headers" || fail "optional header is not PE32+"
sed -n '/^Characteristics/,/^$/p' <<<"$headers" | grep -qw 'DLL' || fail "image is not marked as a DLL"

# Exports: the name table lists "[   0] name" lines after its heading; the
# address table count also catches entries exported by ordinal only.
exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$headers" |
  sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p')
# The first "Export Address Table" line is the count under "Number in:";
# the second one, under "Table Addresses", is an address.
address_count=$(sed -n 's/^[[:space:]]*Export Address Table[[:space:]]\+\([0-9a-fA-F]\{1,8\}\)$/\1/p' <<<"$headers" | head -n 1)
echo "exports: ${exports:-<none>}"
if [ "$exports" != "setPermissions" ]; then
  fail "export names are [$(tr '\n' ' ' <<<"$exports")], expected exactly [setPermissions]"
fi
if [ -z "$address_count" ] || [ $((16#$address_count)) -ne 1 ]; then
  fail "export address table holds ${address_count:-no} entries, expected 1"
fi

# Imports: every "DLL Name:" must be a system DLL.
imports=$(sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' <<<"$headers")
echo "imports: $(tr '\n' ' ' <<<"$imports")"
grep -qix 'kernel32.dll' <<<"$imports" || fail "no import from KERNEL32.dll (is the import table being read?)"
while read -r name; do
  [ -n "$name" ] || continue
  case ${name,,} in
  kernel32.dll | advapi32.dll | msvcrt.dll | ntdll.dll | ucrtbase.dll | api-ms-win-*.dll) ;;
  *) fail "imports $name, which is not a system DLL" ;;
  esac
done <<<"$imports"

finish "$dll" "PE32+ x86-64 DLL, one export, system imports only"
