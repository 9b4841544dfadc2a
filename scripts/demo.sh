#!/bin/sh
# Builds the library, installs it into build/demo-prefix, builds the demo
# against the installed package and runs it.
set -e
cd "$(dirname "$0")/.."
scripts/deps.sh hosted
cmake --preset hosted -DEXCEPTIONS_BUILD_TESTS=OFF -DEXCEPTIONS_BUILD_BENCHMARKS=OFF -B build/demo-lib
cmake --build build/demo-lib
cmake --install build/demo-lib --prefix build/demo-prefix
if [ -f demo/CMakeLists.txt ]; then
  cmake -S demo -B build/demo -G Ninja -DCMAKE_PREFIX_PATH="$PWD/build/demo-prefix"
  cmake --build build/demo
  exec build/demo/exceptions-demo "$@"
fi
