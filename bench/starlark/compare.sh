#!/usr/bin/env bash
# Times program.star in our interpreter (the benchmark binary) and in python3,
# and prints both times and their ratio (ours / python3; below 1 is faster).
# Usage: bench/starlark/compare.sh [BUILD_DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
bin="$build/bench/starlark_bench"
[ -x "$bin" ] || { echo "missing $bin (build target starlark_bench)" >&2; exit 1; }
# Best of 7 runs on each side: the machine may be shared, and the fastest run
# is the least disturbed one.
ours_ms=$("$bin" --benchmark_filter=BM_Program --benchmark_repetitions=7 --benchmark_format=csv 2>/dev/null |
  awk -F, '/^"BM_Program\/repeats|^"BM_Program"/ {print $4}' | sort -g | head -1)
steps=$("$bin" --benchmark_filter=BM_Program --benchmark_format=csv 2>/dev/null |
  awk -F, '/^"BM_Program/ {print $NF}' | tail -1)
py_ms=$(python3 - "$here/program.star" <<'PY'
import sys, time
src = open(sys.argv[1]).read()
best = []
for _ in range(7):
    g = {}
    t = time.perf_counter()
    exec(compile(src, "program.star", "exec"), g)
    best.append((time.perf_counter() - t) * 1000)
print("%.3f" % min(best))
PY
)
echo "starlark: ${ours_ms} ms (best of 7)"
echo "python3:  ${py_ms} ms (best of 7)"
awk -v a="$ours_ms" -v b="$py_ms" 'BEGIN { printf "ratio starlark/python3: %.2f\n", a / b }'
echo "steps per second (starlark): ${steps:-?}"
