#!/usr/bin/env bash
# Overhead of `zeltractl <word>` over running `zeltra-<word>` directly, for a
# plug-in that does nothing (a link to true).
#
# Three commands are timed in interleaved rounds, so that load from other
# work on the machine falls on all of them alike, and the median of the
# per-round means is reported:
#   direct     zeltra-noop itself
#   launcher   `timeout 0 zeltra-noop`: a small C program that starts the
#              plug-in as a child and waits for it, the least any launcher
#              that outlives its child can cost (one more program start)
#   zeltractl  `zeltractl noop`
# "dispatch overhead" is zeltractl less direct; "beyond a launcher" is
# zeltractl less launcher: what zeltractl itself adds on top of the one
# extra program start that starting a child at all requires.
# bin/zeltractl is itself only a launcher (the command tree is in
# bin/zeltractl-core, which a plug-in run never starts); the shared
# libraries it needs are listed first, since each one adds to every run.
# Usage: bench/plugin/dispatch.sh [BUILD_DIR] [RUNS_PER_ROUND] [ROUNDS]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
runs="${2:-100}"
rounds="${3:-9}"
bin="$build/bin/zeltractl"
[ -x "$bin" ] || { echo "missing $bin (build target zeltractl)" >&2; exit 1; }
truebin="$(command -v true)"
[ "$truebin" != "true" ] || truebin=/bin/true
launcher="$(command -v timeout || true)"

dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
ln -s "$truebin" "$dir/zeltra-noop"
export PATH="$dir:$PATH"

# Mean microseconds per run of the command over $runs runs.
batch_us() {
  local i t0 t1
  t0=${EPOCHREALTIME/./}
  for ((i = 0; i < runs; i++)); do "$@"; done
  t1=${EPOCHREALTIME/./}
  echo $(( (t1 - t0) / runs ))
}
median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

if command -v ldd >/dev/null; then
  echo "zeltractl needs: $(ldd "$bin" | awk '$1 !~ /vdso|ld-linux/ {print $1}' | tr '\n' ' ')"
fi

# Warm the caches, and make sure each command works at all.
"$dir/zeltra-noop"
"$bin" noop || { echo "zeltractl noop failed" >&2; exit 1; }
[ -z "$launcher" ] || "$launcher" 0 "$dir/zeltra-noop"

d_all=() l_all=() z_all=()
for ((r = 0; r < rounds; r++)); do
  d_all+=("$(batch_us "$dir/zeltra-noop")")
  [ -z "$launcher" ] || l_all+=("$(batch_us "$launcher" 0 "$dir/zeltra-noop")")
  z_all+=("$(batch_us "$bin" noop)")
done
direct=$(printf '%s\n' "${d_all[@]}" | median)
via=$(printf '%s\n' "${z_all[@]}" | median)
echo "direct zeltra-noop:      ${direct} us per run (median of $rounds rounds of $runs)"
if [ -n "$launcher" ]; then
  floor=$(printf '%s\n' "${l_all[@]}" | median)
  echo "timeout 0 zeltra-noop:   ${floor} us per run"
fi
echo "zeltractl noop:          ${via} us per run"
echo "dispatch overhead:       $((via - direct)) us per run"
[ -z "$launcher" ] || echo "beyond a launcher:       $((via - floor)) us per run"
