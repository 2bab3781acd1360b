#!/usr/bin/env bash
# Overhead of `zeltractl <word>` over running `zeltra-<word>` directly, for a
# plug-in that does nothing (a link to true). Prints the mean time per run
# of both and their difference, which is what dispatch costs: building the
# command tree, scanning PATH once and starting the child.
# Usage: bench/plugin/dispatch.sh [BUILD_DIR] [RUNS]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
runs="${2:-500}"
bin="$build/bin/zeltractl"
[ -x "$bin" ] || { echo "missing $bin (build target zeltractl)" >&2; exit 1; }
truebin="$(command -v true)"
[ "$truebin" != "true" ] || truebin=/bin/true

dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
ln -s "$truebin" "$dir/zeltra-noop"
export PATH="$dir:$PATH"

mean_us() {  # command... → mean microseconds per run over $runs runs
  local i t0 t1
  for ((i = 0; i < 20; i++)); do "$@"; done  # warm the caches
  t0=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do "$@"; done
  t1=$(date +%s%N)
  echo $(( (t1 - t0) / runs / 1000 ))
}

direct=$(mean_us "$dir/zeltra-noop")
via=$(mean_us "$bin" noop)
echo "direct zeltra-noop:   ${direct} us per run (mean of $runs)"
echo "zeltractl noop:       ${via} us per run (mean of $runs)"
echo "dispatch overhead:    $((via - direct)) us per run"
