#!/bin/sh
# Builds and runs every test: the hosted target, then the Windows target
# (cross-built with mingw-w64, run under Wine) when its preset exists.
set -e
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset hosted
cmake --build --preset hosted
ctest --preset hosted
if grep -q '"name": "win32"' CMakePresets.json; then
  cmake --preset win32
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
  cmake --build --preset win32
  ctest --preset win32
fi
