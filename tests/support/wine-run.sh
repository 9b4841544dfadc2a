#!/bin/sh
# Runs a Windows program under Wine:
#   wine-run.sh [-p DIR]... [--trace CHANNELS] [--] PROGRAM ARGS...
# Each -p DIR is added to WINEPATH (the toolchain's run-time DLLs).
# --trace runs the program with WINEDEBUG=CHANNELS and Wine's trace written
# to a file that the program finds in EX_WINE_TRACE_FILE (its Unix path) and
# reads while it runs; the trace is copied to standard error afterwards. Wine's
# own diagnostics are off unless WINEDEBUG is set already (tests that read
# Wine's traces set it for the processes they start). The prefix (WINEPREFIX,
# else ~/.wine) is booted once and its server started under a lock, so that
# parallel tests do not race.
winepath=""
trace=""
while [ $# -gt 0 ]; do
  case "$1" in
    -p) winepath="${winepath:+$winepath;}$2"; shift 2 ;;
    --trace) trace="$2"; shift 2 ;;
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
export WINEPREFIX="$prefix"
mkdir -p "$prefix"
(
  flock 9
  if [ ! -f "$prefix/.wine-run-booted" ]; then
    wineboot -i </dev/null >/dev/null 2>&1 9>&- && touch "$prefix/.wine-run-booted"
  fi
  # A server for the prefix, kept 30 s after its last client ("-p30": "-p 30"
  # would mean forever). When this call starts it, the prefix's system
  # processes are started here too, detached from the caller's output: a
  # test's own wine would start them with the test's pipes, and ctest would
  # wait for them until the server ends.
  # The desktop process (explorer) is started by the first program that
  # needs it, so one is started here as well.
  if wineserver -p30 </dev/null >/dev/null 2>&1 9>&-; then
    wineboot </dev/null >/dev/null 2>&1 9>&-
    wine rundll32.exe user32.dll,GetDesktopWindow </dev/null >/dev/null 2>&1 9>&-
  fi
) 9>"$prefix/.wine-run-lock"
# Wine 8 itself now and then ends a process with SIGSEGV as it exits: a
# thread that Wine is still starting when the process terminates takes the
# termination signal before its TEB is set, and faults in ntdll's
# NtCurrentTeb (seen in cores: the main thread in NtTerminateProcess, the
# other in its start-up server call; about 1 exit in 1,000 under load, in
# programs that start no thread of their own). A program that ends so is run
# once more, and the second run's status is the result: a program that
# really faults faults again.
run() {
  if [ -z "$trace" ]; then
    wine "$@"
    return $?
  fi
  EX_WINE_TRACE_FILE=$(mktemp "${TMPDIR:-/tmp}/wine-trace.XXXXXX") || return 125
  export EX_WINE_TRACE_FILE
  WINEDEBUG="$trace" wine "$@" 2>>"$EX_WINE_TRACE_FILE"
  rc=$?
  cat "$EX_WINE_TRACE_FILE" >&2
  rm -f "$EX_WINE_TRACE_FILE"
  return $rc
}
run "$@"
rc=$?
if [ $rc -eq 139 ]; then
  echo "wine-run.sh: $1 ended with SIGSEGV; running it once more (Wine can fault a process that exits while one of its threads starts)" >&2
  run "$@"
  rc=$?
fi
exit $rc
