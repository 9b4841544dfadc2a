#!/bin/sh
# Checks that the tree keeps its layers (docs/architecture.md, "What may
# include what"): every #include of a header of this tree names a header that
# the including directory may use, and, given a configured build directory,
# every include path of every compile command and every link of the
# platform's targets runs downward only.
#
# Usage: scripts/check-layers.sh [build-dir]
#   without build-dir: the #include lines of every source and header;
#   with build-dir:    also its compile_commands.json and the targets' links
#                      (cmake --graphviz, written into build-dir).
# Prints each fault and exits 1 when there is one.
set -eu
cd "$(dirname "$0")/.."

# The areas of the tree, longest prefix first, and what each may include
# besides its own area. A header resolves as the compiler resolves it: a
# quoted name beside the including file first, otherwise any header of the
# tree whose path ends in the name; an include is allowed when one of the
# headers it may name is in an allowed area. Names no header of the tree
# has are the system's. Two kinds of file compile the sources they test and
# so may use private headers: the fuzz targets, and the test of the
# library's internal registry key class (whose operations the library does
# not call are reached by no public call).
areas='
tests/library/regkey_test.cpp                         lib_unit_test
tests/library/CMakeFiles/library_regkey_tests.dir/    lib_unit_test
include/                     lib_public
src/                         lib
res/                         lib
platform/include/winhost.h   winhost
platform/include/            sdk
platform/kernel32/           kernel32
platform/advapi32/           advapi32
platform/oleaut32/           oleaut32
platform/crt/                crt
platform/eh/                 eh
platform/win32/include/      win32_sdk
platform/win32/              win32
platform/evtlog/include/     evtlog_api
platform/evtlog/             evtlog
platform/eventlogd/include/  eventlogd_api
platform/eventlogd/          eventlogd
tools/common/                tools_common
tools/exevt/                 exevt
tools/exreg/                 exreg
tests/support/               test_support
tests/shipper/support/       ship_support
tests/                       tests
bench/                       bench
fuzz/                        fuzz
demo/                        demo
'
users='
lib_public     sdk win32_sdk
lib            lib_public sdk win32_sdk
sdk            winhost
winhost        sdk
kernel32       sdk winhost
evtlog         evtlog_api sdk
evtlog_api     sdk
advapi32       evtlog_api sdk winhost
oleaut32       sdk winhost
crt            eh sdk winhost
eh             sdk win32_sdk
win32          eh win32_sdk sdk
win32_sdk      sdk
eventlogd      eventlogd_api evtlog_api sdk winhost
eventlogd_api
tools_common   lib_public sdk winhost
exevt          tools_common evtlog_api lib_public sdk winhost
exreg          tools_common lib_public sdk winhost
test_support   lib_public sdk winhost win32_sdk
ship_support   test_support lib_public sdk winhost evtlog_api
tests          test_support ship_support lib_public sdk winhost win32_sdk evtlog_api eventlogd_api tools_common exevt exreg
bench          test_support ship_support lib_public sdk winhost evtlog_api eventlogd_api tools_common exevt exreg
lib_unit_test  lib test_support lib_public sdk win32_sdk
fuzz           kernel32 lib sdk winhost evtlog_api tools_common exevt exreg
demo           lib_public sdk win32_sdk
'
# What each target of the platform and the library may link, besides
# ex_warnings and the system's libraries; the tools, tests and benchmarks
# stand above all of them and may link any.
links='
platform_headers
kernel32         platform_headers
ex_evtlog        platform_headers
advapi32         platform_headers kernel32 ex_evtlog
oleaut32         platform_headers kernel32
msvcrt           platform_headers kernel32
ehrt
ex_dll_entry     platform_headers kernel32 msvcrt
ex_eventlogd     platform_headers kernel32 advapi32 ex_evtlog
ex_shipper       platform_headers kernel32 advapi32 ex_evtlog
ex_eventlogd_shipping platform_headers ex_shipper kernel32 advapi32 ex_evtlog
exeventlogd      ex_eventlogd ex_eventlogd_shipping ex_shipper platform_headers kernel32 advapi32 ex_evtlog
Exceptions       platform_headers kernel32 advapi32 oleaut32 msvcrt ex_dll_entry
'

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  files=$(git ls-files '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' '*.inc')
else
  files=$(find include src res platform tools tests bench fuzz demo -name '*.c' -o -name '*.cpp' -o -name '*.h' -o -name '*.inc')
fi

faults=0

# The #include lines: "file<TAB>name<TAB>quoted" for every include of every file.
includes=$(for f in $files; do
  sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*\([<"]\)\([^>"]*\)[>"].*/\1\2/p' "$f" |
    while IFS= read -r inc; do
      case "$inc" in
        \"*) printf '%s\t%s\tq\n' "$f" "${inc#?}" ;;
        *) printf '%s\t%s\ta\n' "$f" "${inc#?}" ;;
      esac
    done
done)

# The two tables read by both awk programs below: area(path) is the area of a
# path of the tree (prefix[], name[], na), may[from, to] what an area may use,
# known[] the areas the users table has a line for.
tables='
  function area(path,   i) {
    for (i = 1; i <= na; i++)
      if (substr(path, 1, length(prefix[i])) == prefix[i]) return name[i]
    return ""
  }
  function read_tables(   n, i, j, k, lines, w) {
    n = split(areas, lines, "\n")
    for (i = 1; i <= n; i++) {
      if (split(lines[i], w, " ") < 2) continue
      na++; prefix[na] = w[1]; name[na] = w[2]
    }
    n = split(users, lines, "\n")
    for (i = 1; i <= n; i++) {
      k = split(lines[i], w, " ")
      if (k < 1) continue
      known[w[1]] = 1
      for (j = 2; j <= k; j++) may[w[1], w[j]] = 1
    }
  }
'

printf '%s\n' "$includes" | awk -F '\t' -v areas="$areas" -v users="$users" -v files="$files" "$tables"'
  function dirname(p) { sub(/[^\/]*$/, "", p); return p }
  BEGIN {
    read_tables()
    nf = split(files, list, "\n")
    for (i = 1; i <= nf; i++) {
      present[list[i]] = 1
      if (area(list[i]) == "") { print list[i] ": in no area of scripts/check-layers.sh"; bad = 1 }
    }
  }
  $1 == "" { next }
  {
    file = $1; inc = $2; from = area(file)
    if (from != "" && !(from in known)) { print file ": area " from " has no line in the users table"; bad = 1; next }
    # Beside the including file first, for a quoted name.
    if ($3 == "q") {
      beside = dirname(file) inc
      while (beside ~ /[^\/]+\/\.\.\//) sub(/[^\/]+\/\.\.\//, "", beside)
      if (beside in present) {
        to = area(beside)
        if (to != from && !((from, to) in may)) {
          print file ": includes " beside " (" to "), which " from " may not use"; bad = 1
        }
        next
      }
    }
    candidates = ""; ok = 0
    for (i = 1; i <= nf; i++) {
      h = list[i]
      if (h == inc || substr(h, length(h) - length(inc)) == "/" inc) {
        to = area(h)
        candidates = candidates " " h
        if (to == from || (from, to) in may) ok = 1
      }
    }
    if (candidates != "" && !ok) {
      print file ": includes \"" inc "\" (" substr(candidates, 2) "), which " from " may not use"; bad = 1
    }
  }
  END { exit bad }
' || faults=1

build=${1:-}
if [ -n "$build" ]; then
  root=$(pwd)
  # The include paths of each compile command: a directory of this tree that
  # the compiled file may not use is a fault, used or not.
  if [ ! -f "$build/compile_commands.json" ]; then
    echo "$build/compile_commands.json: missing (configure the build first)"
    faults=1
  else
    awk -v root="$root/" -v areas="$areas" -v users="$users" "$tables"'
      BEGIN { read_tables() }
      /"command":/ { command = $0 }
      /"file":/ {
        file = $0
        sub(/^[^:]*: *"/, "", file); sub(/".*$/, "", file)
        # The include paths are the target'"'"'s: the area is the one of the
        # directory whose target the object file belongs to.
        k = split(command, words, /[ "]+/)
        object = ""
        for (i = 1; i < k; i++) if (words[i] == "-o") object = words[i + 1]
        from = area(object)
        if (from == "") from = area(substr(file, 1, length(root)) == root ? substr(file, length(root) + 1) : file)
        if (from == "") next
        for (i = 1; i <= k; i++) {
          dir = ""
          if (words[i] == "-I" || words[i] == "-isystem") dir = words[i + 1]
          else if (words[i] ~ /^-I/) dir = substr(words[i], 3)
          if (dir == "" || substr(dir, 1, length(root)) != root) continue
          dir = substr(dir, length(root) + 1) "/"
          while (dir ~ /[^\/]+\/\.\.\//) sub(/[^\/]+\/\.\.\//, "", dir)
          to = area(dir)
          if (to == "" || to == from || (from, to) in may) continue
          shown = substr(file, 1, length(root)) == root ? substr(file, length(root) + 1) : file
          print shown ": compiled with -I " dir " (" to "), which " from " may not use"; bad = 1
        }
      }
      END { exit bad }
    ' "$build/compile_commands.json" || faults=1
  fi
  # The links of the platform and the library, as CMake sees them.
  cmake -S . -B "$build" --graphviz="$build/layers/targets.dot" >/dev/null || faults=1
  if [ -f "$build/layers/targets.dot" ]; then
    awk -v links="$links" '
      BEGIN {
        n = split(links, lines, "\n")
        for (i = 1; i <= n; i++) {
          k = split(lines[i], w, " ")
          if (k < 1) continue
          ranked[w[1]] = 1
          for (j = 2; j <= k; j++) may[w[1], w[j]] = 1
        }
      }
      # Nodes: "nodeN" [ label = "name", shape = ... ]; the system libraries
      # and imported targets are septagons or carry "::".
      /\[ *label = / {
        node = $1; gsub(/"/, "", node)
        label = $0; sub(/.*label = "/, "", label); sub(/".*/, "", label)
        shape = $0; sub(/.*shape = /, "", shape); sub(/[ ,\]].*/, "", shape)
        names[node] = label
        if (shape == "septagon" || label ~ /::/ || label ~ /^[<\/]/) external[label] = 1
      }
      / -> / && $1 ~ /^"node/ {
        a = $1; b = $3; gsub(/"/, "", a); gsub(/"/, "", b)
        from = names[a]; to = names[b]
        if (!(from in ranked) || to == from || to == "ex_warnings" || (to in external)) next
        if (!((from, to) in may)) { print "link " from " -> " to ": not among what " from " may link"; bad = 1 }
      }
      END { exit bad }
    ' "$build/layers/targets.dot" || faults=1
  fi
fi

if [ "$faults" -ne 0 ]; then
  echo "layers: faults above (docs/architecture.md says what may include and link what)"
  exit 1
fi
echo "layers: every include and link runs downward"
