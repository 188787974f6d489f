#!/usr/bin/env bash
# Makes the release archive of the Windows build:
#
#   scripts/package.sh
#       installs what is missing (scripts/install-deps.sh), configures and
#       builds the "windows" preset (build/windows), then packs it into
#       build/windows/setperm-VERSION-win64.zip
#   scripts/package.sh --from-build BUILD_DIR OUTPUT_DIR
#       packs an existing Windows build into OUTPUT_DIR, building nothing
#       (the packaging test uses this)
#
# The archive holds one directory, setperm-VERSION-win64/, with the install
# tree (bin/, include/, lib/), LICENSE, README.md and the host guide. Beside
# it, setperm-VERSION-win64.zip.sha256 is its checksum in sha256sum's
# format (check it with `sha256sum -c`). VERSION is the project's version,
# as the public header states it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

usage() {
  echo "usage: $0 [--from-build BUILD_DIR OUTPUT_DIR]" >&2
  exit 2
}

if [[ $# -eq 0 ]]; then
  build=$root/build/windows
  output=$build
  bash scripts/install-deps.sh
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j "$(nproc)"
elif [[ $# -eq 3 && $1 == --from-build ]]; then
  build=$(cd "$2" && pwd)
  mkdir -p "$3"
  output=$(cd "$3" && pwd)
else
  usage
fi

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
if [[ -z $version ]]; then
  echo "$0: no project version in $build/CMakeCache.txt" >&2
  exit 1
fi
name=setperm-$version-win64
staging=$output/$name.staging
archive=$output/$name.zip

rm -rf "$staging"
mkdir -p "$staging"
cmake --install "$build" --prefix "$staging/$name" >/dev/null
cp LICENSE README.md docs/host-guide.md "$staging/$name/"

rm -f "$archive" "$archive.sha256"
(cd "$staging" && zip -q -r -X "$archive" "$name")
(cd "$output" && sha256sum "$name.zip" >"$name.zip.sha256")
rm -rf "$staging"

echo "$archive"
echo "$archive.sha256: $(cut -d' ' -f1 "$archive.sha256")"
