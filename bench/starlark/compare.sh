#!/usr/bin/env bash
# Times each program beside this file (valid Starlark and Python alike) in our
# interpreter (the benchmark binary) and in python3, in one run, and prints
# both times and their ratio (ours / python3; below 1 is faster). Then the
# heap held per element of a list of small tuples, in both.
# Usage: bench/starlark/compare.sh [BUILD_DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
bin="$build/bench/starlark_bench"
[ -x "$bin" ] || { echo "missing $bin (build target starlark_bench)" >&2; exit 1; }
# The distribution's interpreter, not a version manager's wrapper found first
# on PATH (its start-up and shims are not what is being compared).
py=/usr/bin/python3
[ -x "$py" ] || py="$(command -v python3)"
reps=7

# Best of $reps on each side: the machine may be shared, and the fastest run
# is the least disturbed one. The two sides take turns, so that a busy spell
# of the machine falls on both; each python3 turn runs the program twice and
# keeps the faster, as the benchmark warms up before it measures.
ours_ms() {
  "$bin" --benchmark_filter="^BM_Program/$1\$" --benchmark_format=csv 2>/dev/null |
    awk -F, -v n="\"BM_Program/$1\"" '$1 == n {print $3}'
}
python_ms() {
  "$py" - "$here/$1.star" 2 <<'PY'
import sys, time
src = open(sys.argv[1]).read()
best = []
for _ in range(int(sys.argv[2])):
    g = {}
    t = time.perf_counter()
    exec(compile(src, sys.argv[1], "exec"), g)
    best.append((time.perf_counter() - t) * 1000)
print("%.3f" % min(best))
PY
}

printf '%-10s %14s %14s %8s\n' program "starlark ms" "python3 ms" ratio
for prog in strings dicts calls loop; do
  a=; b=
  for _ in $(seq "$reps"); do
    a="$a $(ours_ms "$prog")"
    b="$b $(python_ms "$prog")"
  done
  a=$(printf '%s\n' $a | sort -g | head -1)
  b=$(printf '%s\n' $b | sort -g | head -1)
  awk -v p="$prog" -v a="$a" -v b="$b" 'BEGIN { printf "%-10s %14.1f %14.1f %8.2f\n", p, a, b, a / b }'
done

ours_mem=$("$bin" --benchmark_filter=BM_SmallValues --benchmark_format=csv 2>/dev/null |
  awk -F, 'NR == 1 { for (i = 1; i <= NF; i++) if ($i ~ /heap_bytes_per_element/) c = i } /^"BM_SmallValues/ { printf "%.1f", $c }')
py_mem=$("$py" - <<'PY'
import tracemalloc
tracemalloc.start()
def f(n):
    return [(a,) for a in range(n)]
before = tracemalloc.get_traced_memory()[0]
x = f(1000000)
print("%.1f" % ((tracemalloc.get_traced_memory()[0] - before) / 1e6))
PY
)
echo "heap per element of [(a,) for a in range(1000000)]: starlark ${ours_mem} bytes, python3 ${py_mem} bytes"
echo "python3: $("$py" --version 2>&1) at $py"
