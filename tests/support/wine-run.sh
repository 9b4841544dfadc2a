#!/bin/sh
# Runs a Windows program under Wine: wine-run.sh [-p DIR]... [--] PROGRAM ARGS...
# Each -p DIR is added to WINEPATH (the toolchain's run-time DLLs). Wine's
# own diagnostics are off unless WINEDEBUG is set already (tests that read
# Wine's traces set it for the processes they start). A prefix that was
# never booted is booted once, under a lock, so that parallel tests do not
# race to create it.
winepath=""
while [ $# -gt 0 ]; do
  case "$1" in
    -p) winepath="${winepath:+$winepath;}$2"; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: wine-run.sh [-p DIR]... [--] PROGRAM ARGS..." >&2; exit 2; }

WINEPATH="${winepath}${WINEPATH:+;$WINEPATH}"
export WINEPATH
: "${WINEDEBUG:=-all}"
export WINEDEBUG
# No Mono or Gecko installer prompts, no debugger on a crash: a crash just ends the program.
WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml,winedbg.exe=d}"
export WINEDLLOVERRIDES

prefix="${WINEPREFIX:-$HOME/.wine}"
if [ ! -f "$prefix/.wine-run-booted" ]; then
  mkdir -p "$prefix"
  (
    flock 9
    if [ ! -f "$prefix/.wine-run-booted" ]; then
      WINEPREFIX="$prefix" wineboot -i >/dev/null 2>&1 && touch "$prefix/.wine-run-booted"
    fi
  ) 9>"$prefix/.wine-run-lock"
fi
exec wine "$@"
