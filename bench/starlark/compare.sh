#!/usr/bin/env bash
# Times program.star in our interpreter (the benchmark binary) and in python3,
# and prints both times and their ratio (ours / python3; below 1 is faster).
# Usage: bench/starlark/compare.sh [BUILD_DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
bin="$build/bench/starlark_bench"
[ -x "$bin" ] || { echo "missing $bin (build target starlark_bench)" >&2; exit 1; }
ours_ms=$("$bin" --benchmark_filter=BM_Program --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
  awk -F, '/BM_Program_median/ {print $4}')
steps=$("$bin" --benchmark_filter=BM_Program --benchmark_format=csv 2>/dev/null |
  awk -F, '/^"BM_Program/ {print $NF}' | tail -1)
py_ms=$(python3 - "$here/program.star" <<'PY'
import sys, time
src = open(sys.argv[1]).read()
best = []
for _ in range(5):
    g = {}
    t = time.perf_counter()
    exec(compile(src, "program.star", "exec"), g)
    best.append((time.perf_counter() - t) * 1000)
best.sort()
print("%.3f" % best[len(best) // 2])
PY
)
echo "starlark: ${ours_ms} ms (median of 5)"
echo "python3:  ${py_ms} ms (median of 5)"
awk -v a="$ours_ms" -v b="$py_ms" 'BEGIN { printf "ratio starlark/python3: %.2f\n", a / b }'
echo "steps per second (starlark): ${steps:-?}"
