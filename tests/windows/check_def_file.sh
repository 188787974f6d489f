#!/bin/bash
# Checks the module-definition file that ships for hosts that make their own
# import library (lib /def:setperm.def on MSVC):
#   check_def_file.sh DEF
# It must name setperm.dll and list exactly one export, setPermissions,
# under its plain name: no ordinal, alias, DATA or PRIVATE. The export table
# check (check_dll_tables.sh) pins the DLL to the same single name, so the
# two agree.
set -u
source "$(dirname "${BASH_SOURCE[0]}")/check_common.sh"

[ $# -eq 1 ] || usage DEF
def=$1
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
if [ "$exports" != "setPermissions" ]; then
  fail "exports are [$(tr '\n' '|' <<<"$exports")], expected exactly [setPermissions]"
fi

finish "$def" "setperm.dll, one export setPermissions"
