#!/usr/bin/env bash
# Builds every libFuzzer target (zeltra_fuzz) with clang into ./build-fuzz,
# where the libraries are instrumented along with the harnesses (coverage,
# ASan, UBSan), and runs each for a bounded time from its seeds; prints per
# target the edges and features covered and the inputs run, and fails when
# one of them finds a crash, a sanitizer report, a leak, a hang or runaway
# memory. A tool for developers, not part of the test suite.
#
#   bash scripts/fuzz.sh [seconds per target, default 60] [target ...]
#
# Inputs found to reach new code are kept in build-fuzz/fuzz/<name>_corpus
# (the next run starts from them too); a failing input is written to
# build-fuzz/fuzz/artifacts/ and can be replayed with
#   build-fuzz/fuzz/<name>_fuzz build-fuzz/fuzz/artifacts/<file>
# (with the ASAN/LSAN/UBSAN options set below).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
seconds="${1:-60}"
shift || true
case "$seconds" in
  '' | *[!0-9]*) echo "fuzz: seconds must be a whole number, got \"$seconds\"" >&2; exit 2 ;;
esac

if ! command -v clang++ >/dev/null ||
   [ -z "$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a 2>/dev/null | grep /)" ] ||
   [ ! -f "$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a)" ]; then
  echo "fuzz: needs clang with libFuzzer (Debian: apt-get install clang libclang-rt-14-dev)" >&2
  exit 2
fi

source scripts/build-env.sh
dir=build-fuzz
# Line tables kept in the programs (no split DWARF) so that the reports'
# stack traces name files and lines; libstdc++'s assertions check the
# standard containers' indexes. No tests: the fuzz build holds the fuzz
# targets and the libraries they use, nothing else. Given again to an
# existing build, so that one configured before these options gets them.
options=(
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1"
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -D_GLIBCXX_ASSERTIONS"
  -DZELTRA_SPLIT_DWARF=OFF
  -DZELTRA_FUZZ=ON
  -DZELTRA_BUILD_TESTS=OFF
  -DZELTRA_BUILD_BENCH=OFF
)
if [ ! -f "$dir/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja "${options[@]}"
else
  cmake "${options[@]}" "$dir" >/dev/null
fi

# The targets the configure step recorded, or the ones named.
list="$dir/fuzz/targets"
if [ ! -f "$list" ]; then
  echo "fuzz: $list missing: $dir is not a fuzz build (configured without -DZELTRA_FUZZ=ON?)" >&2
  exit 2
fi
mapfile -t known < "$list"
if (($#)); then
  targets=()
  for name in "$@"; do
    name="${name%_fuzz}"
    if ! printf '%s\n' "${known[@]}" | grep -qxF -- "$name"; then
      echo "fuzz: no fuzz target \"$name\" (known: ${known[*]})" >&2
      exit 2
    fi
    targets+=("$name")
  done
else
  targets=("${known[@]}")
fi
if ((${#targets[@]} == 0)); then
  echo "fuzz: no fuzz targets in $dir" >&2
  exit 2
fi
cmake --build "$dir" -j "$jobs" --target "${targets[@]/%/_fuzz}"

# As scripts/test-sanitize.sh: a report stops the program, third-party
# faults that our code cannot avoid are suppressed with their reasons.
supp="$root/scripts/sanitize"
export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:strict_init_order=1:print_suppressions=0"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"

mkdir -p "$dir/fuzz/artifacts"
failed=()
report=()
for name in "${targets[@]}"; do
  corpus="$dir/fuzz/${name}_corpus"
  mkdir -p "$corpus"
  # Seed directories recorded by zeltra_fuzz; the ones that exist are read.
  seeds=()
  if [ -f "$dir/fuzz/${name}_fuzz.seeds" ]; then
    while IFS= read -r d; do
      [ -d "$d" ] && seeds+=("$d")
    done < "$dir/fuzz/${name}_fuzz.seeds"
  fi
  echo "fuzz: $name for ${seconds}s from ${#seeds[@]} seed director$( ((${#seeds[@]} == 1)) && echo y || echo ies)"
  log="$dir/fuzz/${name}.log"
  # -timeout: one input running this long is a hang; -rss_limit_mb: memory
  # no input may need; -max_len: room for the long seeds.
  status=ok
  if ! "$dir/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
      -max_len=200000 -print_final_stats=1 \
      -artifact_prefix="$dir/fuzz/artifacts/${name}-" "$corpus" "${seeds[@]}" \
      > "$log" 2>&1; then
    status=FAILED
    echo "fuzz: $name FAILED (log: $log)" >&2
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*Test unit written to)' "$log" >&2 || tail -n 20 "$log" >&2
    failed+=("$name")
  fi
  # libFuzzer's last status line holds what was covered when it stopped
  # ("cov:" edges, "ft:" features); its final statistics the inputs run
  # (absent when it stopped on a failure: then the last status line's count).
  last="$(grep -E '^#[0-9]+.* cov: [0-9]+ ft: [0-9]+' "$log" | tail -n 1 || true)"
  edges="$(sed -n 's/.* cov: \([0-9]*\) .*/\1/p' <<<"$last")"
  features="$(sed -n 's/.* ft: \([0-9]*\) .*/\1/p' <<<"$last")"
  runs="$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\)$/\1/p' "$log" | tail -n 1)"
  [ -n "$runs" ] || runs="$(sed -n 's/^#\([0-9]*\).*/\1/p' <<<"$last")"
  line="$(printf '%-10s %-6s edges %6s  features %7s  executions %10s' \
    "$name" "$status" "${edges:-?}" "${features:-?}" "${runs:-?}")"
  echo "fuzz: $line"
  report+=("$line")
done

echo "fuzz: summary (${seconds}s per target)"
printf 'fuzz:   %s\n' "${report[@]}"
if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: every target ran ${seconds}s without a failure"
