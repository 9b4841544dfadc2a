#!/bin/sh
# Builds and runs every test, stage by stage:
#
#   format  clang-format over every source file (nothing to change), and every
#           #include running downward (scripts/check-layers.sh)
#   hosted  the hosted target, all tests, and its include paths and links
#           running downward (scripts/check-layers.sh build/hosted)
#   asan    the hosted target with AddressSanitizer and UndefinedBehaviorSanitizer, all tests
#   tsan    the hosted target with ThreadSanitizer, the tests labelled "concurrency"
#   fuzz    a short run of each fuzz target on its seeds (clang, libFuzzer)
#   win32   the Windows target, cross-built with mingw-w64, tests under Wine
#   repro   two builds at different paths give the same Exceptions.so and Exceptions.dll
#
# Usage: scripts/test.sh [stage...] (all stages by default). Every stage runs; the
# closing lines say which failed, what was skipped and why, and how long each
# stage took; the status is 0 only when all passed. A stage or a test skipped
# for want of a program that scripts/deps.sh installs is a failure.
# CTEST_PARALLEL_LEVEL sets the number of test processes (8 by default).
set -u
cd "$(dirname "$0")/.."
stages=${*:-format hosted asan tsan fuzz win32 repro}
# Each stage's own packages only (an unknown stage fails below, in the summary).
groups=""
for s in $stages; do
  case "$s" in format | hosted | asan | tsan | fuzz | win32 | repro) groups="$groups $s" ;; esac
done
# shellcheck disable=SC2086
[ -z "$groups" ] || scripts/deps.sh $groups || exit 1
jobs=${CTEST_PARALLEL_LEVEL:-8}
logs=build/test-logs
mkdir -p "$logs"
: >"$logs/failed" && : >"$logs/skipped" && : >"$logs/missing" && : >"$logs/times"
stage=""

step() {
  echo "== [$stage] $*"
  "$@" || {
    echo "== FAILED: $*"
    echo "$stage: $*" >>"$logs/failed"
    return 1
  }
}
skip() { echo "$stage: $*" >>"$logs/skipped"; echo "== [$stage] skipped: $*"; }
# A skip that scripts/deps.sh should have made impossible.
missing() { echo "$stage: $*" >>"$logs/missing"; echo "== [$stage] FAILED, missing: $*"; }

# The GoogleTest skips of a ctest run, with the reasons the tests gave
# ("file:line: Skipped", the reason, "[  SKIPPED ] Name"). A reason that says
# a program "is not installed" or "not found" is a missing dependency.
ctest_skips() {
  log=$1/Testing/Temporary/LastTest.log
  [ -f "$log" ] || return 0
  awk -v stage="$stage" '
    /: Skipped$/ { inskip = 1; reason = ""; next }
    inskip && /^\[  SKIPPED \] / {
      name = $4; inskip = 0
      if (!(name in seen)) { seen[name] = 1; print stage ": " name ": " reason }
      next
    }
    inskip { reason = reason (reason == "" ? "" : " ") $0 }
  ' "$log" | while IFS= read -r line; do
    case "$line" in
      *"is not installed"* | *"not found"*) echo "$line" >>"$logs/missing" ;;
      *) echo "$line" >>"$logs/skipped" ;;
    esac
  done
}

# clang-format over every source file: nothing to change.
check_formatting() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    files=$(git ls-files '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
  else
    files=$(find include src platform tests tools bench fuzz demo -name '*.c' -o -name '*.cpp' -o -name '*.h')
  fi
  echo "$(echo "$files" | wc -l) files"
  # shellcheck disable=SC2086
  clang-format --dry-run -Werror $files
}

run_stage() {
  stage=$1
  started=$(date +%s)
  case "$stage" in
    format)
      if command -v clang-format >/dev/null 2>&1; then
        step check_formatting
      else
        missing "clang-format is not installed"
      fi
      step scripts/check-layers.sh
      ;;
    hosted)
      if step cmake --preset hosted; then
        step scripts/check-layers.sh build/hosted
        step cmake --build --preset hosted && step ctest --preset hosted -j "$jobs"
      fi
      ctest_skips build/hosted
      # Left out at configure time without them: the PE catalog test builds
      # the Windows Exceptions.dll with mingw's g++, the PE message-module
      # tests need its windres and C compiler.
      command -v i686-w64-mingw32-g++-posix >/dev/null 2>&1 ||
        missing "the PE catalog test (no i686-w64-mingw32-g++-posix)"
      if ! command -v i686-w64-mingw32-windres >/dev/null 2>&1 ||
        ! { command -v i686-w64-mingw32-gcc || command -v i686-w64-mingw32-gcc-posix; } >/dev/null 2>&1; then
        missing "the PE message-module tests (no i686-w64-mingw32-windres or i686-w64-mingw32-gcc)"
      fi
      ;;
    asan)
      step cmake --preset hosted-asan && step cmake --build --preset hosted-asan &&
        step ctest --preset hosted-asan -j "$jobs"
      ctest_skips build/hosted-asan
      ;;
    tsan)
      step cmake --preset hosted-tsan && step cmake --build --preset hosted-tsan --target tests-concurrency &&
        step ctest --preset hosted-tsan -j "$jobs"
      ctest_skips build/hosted-tsan
      ;;
    fuzz)
      if command -v clang++ >/dev/null 2>&1; then
        step cmake -S fuzz -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ &&
          step cmake --build build/fuzz --target fuzz-smoke
      else
        missing "the fuzz targets (clang++ is not installed)"
      fi
      ;;
    win32)
      if ! command -v i686-w64-mingw32-g++-posix >/dev/null 2>&1 || ! command -v wine >/dev/null 2>&1; then
        missing "the Windows target (mingw-w64 g++ or Wine is not installed)"
      elif step cmake --preset win32; then
        # Wine runs in a prefix of the build tree (as the win32 presets say).
        # One server, kept 30 s after its last client ("-p30": "-p 30" would
        # mean forever), and the prefix booted once: each test then starts in
        # a few hundredths of a second. Both detached from this script's
        # output, which they would otherwise hold open until the server ends.
        WINEPREFIX="$PWD/build/win32/wineprefix"
        export WINEPREFIX
        mkdir -p "$WINEPREFIX"
        wineserver -p30 </dev/null >/dev/null 2>&1 || true
        wineboot -i </dev/null >/dev/null 2>&1 && touch "$WINEPREFIX/.wine-run-booted"
        step cmake --build --preset win32 && step ctest --preset win32 -j "$jobs"
        ctest_skips build/win32
      fi
      ;;
    repro)
      scripts/repro.sh || {
        echo "== FAILED: scripts/repro.sh"
        echo "$stage: two builds of the same sources differ (scripts/repro.sh)" >>"$logs/failed"
      }
      ;;
    *)
      echo "$stage: no such stage" >>"$logs/failed"
      ;;
  esac
  echo "$stage $(($(date +%s) - started)) s" >>"$logs/times"
}

begun=$(date +%s)
for p in $stages; do run_stage "$p"; done

echo
echo "== Summary ($(($(date +%s) - begun)) s in all; per stage: $(paste -sd, "$logs/times" | sed 's/,/, /g'))"
if [ -s "$logs/skipped" ]; then
  echo "== Skipped:"
  sed 's/^/     /' "$logs/skipped"
fi
if [ -s "$logs/missing" ]; then
  echo "== Skipped although scripts/deps.sh installs what they need (counted as failures):"
  sed 's/^/     /' "$logs/missing"
fi
if [ -s "$logs/failed" ]; then
  echo "== Failed:"
  sed 's/^/     /' "$logs/failed"
fi
if [ -s "$logs/failed" ] || [ -s "$logs/missing" ]; then
  echo "== some tests failed"
  exit 1
fi
echo "== all tests passed"
