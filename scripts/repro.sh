#!/bin/sh
# Checks that builds are reproducible: the library (and the modules it loads)
# built twice for each target, in build trees at paths of different lengths,
# must be the same bytes. Usage: scripts/repro.sh [hosted] [win32] (both by
# default); the status is 0 when all are the same.
#
# The first build of each pair is the one scripts/test.sh made already when
# it is there (build/hosted; for Windows the Exceptions.dll that the hosted
# build makes for its PE catalog test), else one of its own; the second is
# always built here, at another path.
set -u
cd "$(dirname "$0")/.."
[ $# -eq 0 ] && set -- hosted win32
status=0

# build <preset> <dir>: configures and builds the library in <dir>.
build() {
  mkdir -p "$2"
  cmake --preset "$1" -B "$2" -DEXCEPTIONS_BUILD_TESTS=OFF -DEXCEPTIONS_BUILD_BENCHMARKS=OFF >"$2.log" 2>&1 &&
    cmake --build "$2" --target Exceptions >>"$2.log" 2>&1 || {
    echo "repro: the $1 build in $2 failed (see $2.log)"
    return 1
  }
}

# compare <what> <file> <file>
compare() {
  if [ ! -f "$2" ] || [ ! -f "$3" ]; then
    echo "repro: $1 missing ($2 or $3)"
    status=1
  elif cmp -s "$2" "$3"; then
    echo "repro: $1 the same in both builds (sha256 $(sha256sum <"$2" | cut -c1-16)...): $2 $3"
  else
    echo "repro: $1 differs between $2 and $3"
    status=1
  fi
}

for target in "$@"; do
  case "$target" in
    hosted)
      first=build/hosted
      [ -f $first/src/Exceptions.so ] || { first=build/repro/hosted && build hosted $first; } || { status=1; continue; }
      second=build/repro/at/another/path/hosted
      build hosted $second || { status=1; continue; }
      for m in src/Exceptions.so platform/kernel32/kernel32.so platform/advapi32/advapi32.so \
               platform/crt/msvcrt.so platform/oleaut32/oleaut32.so; do
        compare "$m" "$first/$m" "$second/$m"
      done
      ;;
    win32)
      first=build/hosted/win32-dll/bin/Exceptions.dll
      [ -f $first ] || { build win32 build/repro/win32 && first=build/repro/win32/bin/Exceptions.dll; } ||
        { status=1; continue; }
      second=build/repro/at/another/path/win32
      build win32 $second || { status=1; continue; }
      compare Exceptions.dll "$first" "$second/bin/Exceptions.dll"
      ;;
    *)
      echo "repro: unknown target '$target'"
      status=1
      ;;
  esac
done
exit $status
