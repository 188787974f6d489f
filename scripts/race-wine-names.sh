#!/usr/bin/env bash
# Many rounds of the moves of the Wine end-to-end scenario wine_moves
# (tests/windows/e2e_test.py) on the real setperm.dll, x64 and x86: a
# directory of the tree moved for a decoy once the walk has listed it, the
# same directory exchanged with the decoy over and over (as fast as the
# mover can; a row of this script only, since the residue it measures
# makes no round of it a promise), and the top moved
# for a decoy once it has been listed, all from the Unix side, each round's
# tree holding a link to a victim file outside it. For each it prints the
# rounds, how often the walk met the decoy, and in how many rounds nothing
# outside the tree was written (the victim and the decoy's files keep their
# modes). A benchmark: it prints figures and exits 0 whatever they are.
#
#   scripts/race-wine-names.sh [ROUNDS [FILES]]     (default 100 and 100)
#
# Uses the builds build/windows and build/windows-x86 (built first) and
# their end-to-end prefixes (slot 1).
set -uo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-100}
files=${2:-100}
for build in windows windows-x86; do
  loader=/usr/lib/wine/wine64
  [[ $build == windows-x86 ]] && loader=/usr/lib/wine/wine
  cmake --build "build/$build" -j 4 >/dev/null || { echo "$build: build failed"; continue; }
  (cd "build/$build" && ctest -R '^setperm_e2e_prefix_1$' >/dev/null)
  echo "== $build ($rounds rounds, $files files in each directory)"
  (cd "build/$build" &&
    SETPERM_E2E_MOVE_ROUNDS=$rounds SETPERM_E2E_MOVE_FILES=$files SETPERM_E2E_FLIP_PAUSE=0 SETPERM_E2E_FLIP=1 \
      python3 ../../tests/windows/e2e_test.py --bin bin --stub tests/e2e-stub \
      --work e2e --source ../.. --wine "$loader" --slot 1 wine_moves 2>&1 |
      grep -v ', round [0-9]*: ' | cut -c1-300)
done
exit 0
