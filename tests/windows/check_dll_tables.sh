#!/bin/bash
# Checks the shape of a released DLL from its PE headers:
#   check_dll_tables.sh OBJDUMP DLL ARCH [EXPORTS [IMPORT...]]
# ARCH is x64 or x86; EXPORTS is the comma-separated list of the exports
# (by default setPermissions,setPermissionsW, the entries of setperm.dll);
# each IMPORT is a DLL the image must import besides the system DLLs
# (setperm-msi.dll: msi.dll).
# - x64: a PE32+ image for x86-64 (machine 0x8664); x86: a PE32 image for
#   i386 (machine 0x014c); either marked as a DLL;
# - its export table holds exactly the EXPORTS, each named with no
#   decoration (on x86 not the __stdcall name setPermissions@16 nor
#   _setPermissions), and no entry by ordinal only;
# - its import table names system DLLs only (KERNEL32, ADVAPI32, msvcrt,
#   ntdll) and the IMPORTs given, each of them, so it loads on a bare
#   system: no C++ runtime, libgcc or winpthread DLL.
# Every finding is printed; the status is 1 when any check fails.
set -u
source "$(dirname "${BASH_SOURCE[0]}")/check_common.sh"

[ $# -ge 3 ] || usage OBJDUMP DLL ARCH "[EXPORTS [IMPORT...]]"
objdump=$1
dll=$2
arch=$3
export_list=${4:-setPermissions,setPermissionsW}
# The name table is sorted by name.
export_names=$(tr ',' '\n' <<<"$export_list" | LC_ALL=C sort)
export_count=$(wc -l <<<"$export_names")
extra_imports=("${@:5}")
case $arch in
x64) format=pei-x86-64 magic='020b[[:space:]]+\(PE32\+\)' machine=8664 kind="PE32+ x86-64" ;;
x86) format=pei-i386 magic='010b[[:space:]]+\(PE32\)' machine=014c kind="PE32 i386" ;;
*) usage OBJDUMP DLL "x64|x86" ;;
esac

if ! headers=$("$objdump" -p "$dll"); then
  echo "FAIL: $objdump -p $dll did not run" >&2
  exit 1
fi

# Image kind: objdump's format name, the optional header's magic, and the
# machine field of the file header, read from the file itself (the PE
# signature's offset is at 0x3c; the machine follows the signature).
grep -q "file format $format\$" <<<"$headers" || fail "not a $format image"
grep -Eq "^Magic[[:space:]]+$magic" <<<"$headers" || fail "optional header is not ${kind%% *}"
pe_offset=$(od -An -tu4 -j 60 -N 4 "$dll" | tr -d ' ')
actual_machine=$(od -An -tx2 -j $((pe_offset + 4)) -N 2 "$dll" | tr -d ' ')
echo "machine: 0x${actual_machine:-?}"
[ "$actual_machine" = "$machine" ] || fail "machine is 0x${actual_machine:-?}, expected 0x$machine"
sed -n '/^Characteristics/,/^$/p' <<<"$headers" | grep -qw 'DLL' || fail "image is not marked as a DLL"

# Exports: the name table lists "[   0] name" lines after its heading; the
# address table count also catches entries exported by ordinal only.
exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$headers" |
  sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p')
# The first "Export Address Table" line is the count under "Number in:";
# the second one, under "Table Addresses", is an address.
address_count=$(sed -n 's/^[[:space:]]*Export Address Table[[:space:]]\+\([0-9a-fA-F]\{1,8\}\)$/\1/p' <<<"$headers" | head -n 1)
echo "exports: $(tr '\n' ' ' <<<"${exports:-<none>}")"
if [ "$exports" != "$export_names" ]; then
  fail "export names are [$(tr '\n' ' ' <<<"$exports")], expected exactly [$(tr '\n' ' ' <<<"$export_names")]"
fi
if [ -z "$address_count" ] || [ $((16#$address_count)) -ne "$export_count" ]; then
  fail "export address table holds ${address_count:-no} entries, expected $export_count"
fi

# Imports: every "DLL Name:" must be a system DLL.
imports=$(sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' <<<"$headers")
echo "imports: $(tr '\n' ' ' <<<"$imports")"
grep -qix 'kernel32.dll' <<<"$imports" || fail "no import from KERNEL32.dll (is the import table being read?)"
for extra in "${extra_imports[@]}"; do
  grep -qix "$extra" <<<"$imports" || fail "no import from $extra"
done
while read -r name; do
  [ -n "$name" ] || continue
  allowed=0
  case ${name,,} in
  kernel32.dll | advapi32.dll | msvcrt.dll | ntdll.dll) allowed=1 ;;
  esac
  for extra in "${extra_imports[@]}"; do
    [ "${name,,}" = "${extra,,}" ] && allowed=1
  done
  [ $allowed -eq 1 ] || fail "imports $name, which is not a system DLL"
done <<<"$imports"

finish "$dll" "$kind DLL, exports $export_list only, system imports${extra_imports[*]:+ and ${extra_imports[*]}} only"
