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
  ctest --preset win32
fi
