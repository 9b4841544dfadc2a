#!/bin/sh
# Runs a command with SystemRoot set to a fresh, empty system root that is
# removed afterwards (kept when EX_KEEP_ROOT is set, for inspection).
# A root given by EX_TEST_ROOT is used as it is and never removed.
if [ -n "$EX_TEST_ROOT" ]; then
  SystemRoot=$EX_TEST_ROOT exec "$@"
fi
root=$(mktemp -d "${TMPDIR:-/tmp}/exroot.XXXXXX") || exit 125
SystemRoot=$root
export SystemRoot
"$@"
rc=$?
if [ -z "$EX_KEEP_ROOT" ]; then rm -rf "$root"; else echo "system root kept: $root" >&2; fi
exit $rc
