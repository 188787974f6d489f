#!/bin/bash
# Checks the module-definition file that ships for hosts that make their own
# import library (lib /def:setperm.def on MSVC, dlltool with mingw-w64):
#   check_def_file.sh DEF NAME...
# It must name setperm.dll and list exactly the exports NAME..., in that
# order: setPermissions and setPermissionsW for x64, and
# setPermissions@16 and setPermissionsW@16 for x86, the decorated names of
# the __stdcall functions that the x86 link exports plainly (--kill-at). No
# ordinal, alias, DATA or PRIVATE. The export table check
# (check_dll_tables.sh) pins the DLL to the plain names.
set -u
source "$(dirname "${BASH_SOURCE[0]}")/check_common.sh"

[ $# -ge 2 ] || usage DEF NAME...
def=$1
names=$(printf '%s\n' "${@:2}")
[ -r "$def" ] || stop "cannot read $def"

# Statements without comments (";" to the end of the line) or blank lines.
statements=$(sed -e 's/;.*//' -e 's/\r$//' -e 's/[[:space:]]*$//' "$def" | grep -v '^[[:space:]]*$')

library=$(sed -n 's/^LIBRARY[[:space:]]\+"\{0,1\}\([^"[:space:]]*\)"\{0,1\}.*/\1/p' <<<"$statements")
echo "library: ${library:-<none>}"
[ "${library,,}" = "setperm.dll" ] || fail "LIBRARY is [${library}], expected setperm.dll"

# Everything after EXPORTS up to the next section keyword.
exports=$(awk '
  /^[A-Z]+([[:space:]]|$)/ && !/^[[:space:]]/ { section = $1; next }
  section == "EXPORTS" { sub(/^[[:space:]]+/, ""); print }
' <<<"$statements")
echo "exports: $(tr '\n' ' ' <<<"${exports:-<none>}")"
grep -q '^EXPORTS$' <<<"$statements" || fail "no EXPORTS section"
if [ "$exports" != "$names" ]; then
  fail "exports are [$(tr '\n' '|' <<<"$exports")], expected exactly [$(tr '\n' '|' <<<"$names")]"
fi

finish "$def" "setperm.dll, exports $(tr '\n' ' ' <<<"$names")"
