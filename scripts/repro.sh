#!/bin/sh
# Checks that builds are reproducible: builds the library (and the modules it
# loads) twice for each target, in two build trees at paths of different
# lengths, and compares the modules byte for byte. Usage: scripts/repro.sh
# [hosted] [win32] (both by default); the status is 0 when all are the same.
set -u
cd "$(dirname "$0")/.."
[ $# -eq 0 ] && set -- hosted win32
status=0
for target in "$@"; do
  a=build/repro/$target
  b=build/repro/at/another/path/$target
  for dir in "$a" "$b"; do
    mkdir -p "$dir"
    cmake --preset "$target" -B "$dir" -DEXCEPTIONS_BUILD_TESTS=OFF -DEXCEPTIONS_BUILD_BENCHMARKS=OFF >"$dir.log" 2>&1 &&
      cmake --build "$dir" --target Exceptions >>"$dir.log" 2>&1 || {
      echo "repro: the $target build in $dir failed (see $dir.log)"
      status=1
      continue 2
    }
  done
  modules=$(cd "$a" && find . -path ./CMakeFiles -prune -o \( -name '*.so' -o -name '*.dll' \) -type f -print | sort)
  [ -n "$modules" ] || { echo "repro: no modules in $a"; status=1; }
  for m in $modules; do
    if cmp -s "$a/$m" "$b/$m"; then
      echo "repro: $target ${m#./} same in both builds ($(sha256sum <"$a/$m" | cut -c1-16))"
    else
      echo "repro: $target ${m#./} differs between $a and $b"
      status=1
    fi
  done
done
exit $status
