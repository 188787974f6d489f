#!/usr/bin/env bash
# Makes the release archive of the Windows builds:
#
#   scripts/package.sh
#       installs what is missing (scripts/install-deps.sh), configures and
#       builds the "windows" (x64) and "windows-x86" presets (build/windows,
#       build/windows-x86), then packs both into
#       build/setperm-VERSION-windows.zip
#   scripts/package.sh --from-build OUTPUT_DIR BUILD_DIR [BUILD_DIR]
#       packs existing Windows builds, one of each architecture at most,
#       into OUTPUT_DIR, building nothing (the packaging tests use this)
#
# The archive holds one directory, setperm-VERSION-windows/, with the
# install tree of every build packed (bin/x64/, bin/x86/, lib/x64/, lib/x86/,
# and the shared include/, lib/cmake/setperm/, nsis/, inno/, wix/, examples/,
# cmake/ and docs/, with LICENSE and the release's README.md): the install
# trees alone, nothing added. Beside it, setperm-VERSION-windows.zip.sha256 is its
# checksum in sha256sum's format (check it with `sha256sum -c`). VERSION is
# the project's version, as the public header states it; every build packed
# must have the same.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

usage() {
  echo "usage: $0 [--from-build OUTPUT_DIR BUILD_DIR [BUILD_DIR]]" >&2
  exit 2
}

builds=()
if [[ $# -eq 0 ]]; then
  output=$root/build
  bash scripts/install-deps.sh
  for preset in windows windows-x86; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$(nproc)"
  done
  builds=("$root/build/windows" "$root/build/windows-x86")
elif [[ $# -ge 3 && $# -le 4 && $1 == --from-build ]]; then
  mkdir -p "$2"
  output=$(cd "$2" && pwd)
  for build in "${@:3}"; do
    builds+=("$(cd "$build" && pwd)")
  done
else
  usage
fi

# Each build's version and architecture, from its cache.
version=
archs=()
for build in "${builds[@]}"; do
  cache=$build/CMakeCache.txt
  build_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$cache" 2>/dev/null || true)
  arch=$(sed -n 's/^SETPERM_WINDOWS_ARCH:INTERNAL=//p' "$cache" 2>/dev/null || true)
  if [[ -z $build_version || -z $arch ]]; then
    echo "$0: $build is not a configured Windows build (no version or architecture in its cache)" >&2
    exit 1
  fi
  if [[ -n $version && $build_version != "$version" ]]; then
    echo "$0: $build is version $build_version, the other build $version" >&2
    exit 1
  fi
  for seen in "${archs[@]}"; do
    if [[ $seen == "$arch" ]]; then
      echo "$0: two $arch builds given" >&2
      exit 1
    fi
  done
  version=$build_version
  archs+=("$arch")
done

name=setperm-$version-windows
staging=$output/$name.staging
archive=$output/$name.zip

rm -rf "$staging"
mkdir -p "$staging"
for build in "${builds[@]}"; do
  cmake --install "$build" --prefix "$staging/$name" >/dev/null
done

rm -f "$archive" "$archive.sha256"
(cd "$staging" && zip -q -r -X "$archive" "$name")
(cd "$output" && sha256sum "$name.zip" >"$name.zip.sha256")
rm -rf "$staging"

echo "$archive (${archs[*]})"
echo "$archive.sha256: $(cut -d' ' -f1 "$archive.sha256")"
