#!/bin/sh
# Builds and runs every test: the hosted target, a short run of the fuzz
# targets (when clang is there), then the Windows target (cross-built with
# mingw-w64, run under Wine). Every step runs; the status says whether all
# passed.
set -u
cd "$(dirname "$0")/.."
scripts/deps.sh || exit 1
status=0
step() {
  echo "== $*"
  "$@" || { echo "== FAILED: $*"; status=1; return 1; }
}

step cmake --preset hosted && step cmake --build --preset hosted && step ctest --preset hosted

if command -v clang++ >/dev/null 2>&1; then
  step cmake -S fuzz -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ &&
    step cmake --build build/fuzz --target fuzz-smoke
else
  echo "== clang++ not found: fuzz targets skipped"
fi

if step cmake --preset win32; then
  # Wine runs in a prefix of the build tree (as the win32 presets say). One
  # server, kept 30 s after its last client ("-p30": "-p 30" would mean
  # forever), and the prefix booted once: each test then starts in a few
  # hundredths of a second. Both detached from this script's output, which
  # they would otherwise hold open until the server ends.
  WINEPREFIX="$PWD/build/win32/wineprefix"
  export WINEPREFIX
  mkdir -p "$WINEPREFIX"
  wineserver -p30 </dev/null >/dev/null 2>&1 || true
  wineboot -i </dev/null >/dev/null 2>&1 && touch "$WINEPREFIX/.wine-run-booted"
  step cmake --build --preset win32 && step ctest --preset win32
fi

[ $status -eq 0 ] && echo "== all tests passed" || echo "== some tests failed"
exit $status
