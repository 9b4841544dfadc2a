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
  cmake --build --preset win32
  # One Wine server for the whole run, kept 30 s after its last client
  # ("-p30": "-p 30" would mean forever), and the prefix booted once: each
  # test then starts in a few hundredths of a second.
  prefix="${WINEPREFIX:-$HOME/.wine}"
  mkdir -p "$prefix"
  wineserver -p30 || true
  wineboot -i >/dev/null 2>&1 && touch "$prefix/.wine-run-booted"
  ctest --preset win32
fi
