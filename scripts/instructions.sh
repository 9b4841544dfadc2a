#!/bin/sh
# User-space instructions per record of one eventlog_bench case, counted by
# callgrind inside the bench's Once (every instruction of the construction,
# of the library's platform underneath and of libc, none of the kernel's),
# divided by the number of times the case ran.
#
#   scripts/instructions.sh [work] [build dir]
#
# work: 1 = EXApplication_c with its own text (the default), 5 = ReportEventA
# with register and deregister around it, 0 = the floor. The top functions by
# their own instructions per record follow the total.
set -eu
work=${1:-1}
build=${2:-build/hosted}
bench="$build/bench/eventlog_bench"
[ -x "$bench" ] || { echo "instructions.sh: no $bench (build the hosted preset first)" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "instructions.sh: valgrind is not installed" >&2; exit 1; }
out=$(mktemp -d /tmp/exinstr.XXXXXX)
trap 'rm -rf "$out"' EXIT
SystemRoot="$out/root" && mkdir "$SystemRoot" && export SystemRoot
valgrind --tool=callgrind --toggle-collect='*Once*' --callgrind-out-file="$out/cg.out" \
  "$bench" --benchmark_filter="BM_Threads/work:$work/.*threads:1\$" --benchmark_repetitions=1 \
  --benchmark_min_time=0.05 >"$out/log" 2>&1 || { cat "$out/log" >&2; exit 1; }
python3 - "$out/cg.out" <<'EOF'
import collections, re, sys
names, calls, self_ir = {}, collections.Counter(), collections.Counter()
fn = cfn = None
total = 0
in_call = False
for line in open(sys.argv[1]):
    line = line.rstrip('\n')
    m = re.match(r'^(c?fn)=\((\d+)\)(?: (.*))?$', line)
    if m:
        kind, ident, name = m.groups()
        if name:
            names[ident] = name
        if kind == 'fn':
            fn = ident
        else:
            cfn = ident
        continue
    m = re.match(r'^calls=(\d+)', line)
    if m:
        calls[cfn] += int(m.group(1))
        in_call = True
        continue
    m = re.match(r'^[+-]?\d+ (\d+)$', line) or re.match(r'^\* (\d+)$', line)
    if m and fn is not None:
        if in_call:
            in_call = False  # the inclusive cost of a call, not the caller's own
        else:
            self_ir[fn] += int(m.group(1))
            total += int(m.group(1))
once = [i for i, n in names.items() if '::Once(' in n]
runs = max((calls[i] for i in once), default=0)
if runs == 0:
    sys.exit('instructions.sh: the case never ran')
print('%d instructions per record (%d runs)' % (total / runs, runs))
for ident, ir in self_ir.most_common(25):
    print('%7.0f  %s' % (ir / runs, names.get(ident, '?')[:120]))
EOF
