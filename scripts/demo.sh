#!/bin/sh
# Builds the library, installs it into build/demo-prefix, builds the demo
# against the installed package and runs it. The demo keeps its state (event
# log, registry) in its own system root, build/demo-root, begun afresh on
# every run; set SystemRoot to use another one (it is then left as it is).
set -e
cd "$(dirname "$0")/.."
scripts/deps.sh hosted-build
cmake --preset hosted -DEXCEPTIONS_BUILD_TESTS=OFF -DEXCEPTIONS_BUILD_BENCHMARKS=OFF -B build/demo-lib
cmake --build build/demo-lib
cmake --install build/demo-lib --prefix build/demo-prefix
cmake -S demo -B build/demo -G Ninja -DCMAKE_CXX_COMPILER=g++ \
      -DCMAKE_PREFIX_PATH="$PWD/build/demo-prefix"
cmake --build build/demo
if [ -z "$SystemRoot" ]; then
  SystemRoot=$PWD/build/demo-root
  rm -rf "$SystemRoot"
fi
mkdir -p "$SystemRoot"
export SystemRoot
echo "SystemRoot=$SystemRoot"
exec build/demo/exceptions-demo "$@"
