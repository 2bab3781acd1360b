#!/usr/bin/env bash
# Builds every libFuzzer target (zeltra_fuzz) with clang into ./build-fuzz
# and runs each for a bounded time from its seeds; fails when one of them
# finds a crash, a sanitizer report, a hang or runaway memory. A tool for
# developers, not part of the test suite.
#
#   bash scripts/fuzz.sh [seconds per target, default 60] [target ...]
#
# Inputs found to reach new code are kept in build-fuzz/fuzz/<name>_corpus
# (the next run starts from them too); a failing input is written to
# build-fuzz/fuzz/artifacts/ and can be replayed with
#   build-fuzz/fuzz/<name>_fuzz build-fuzz/fuzz/artifacts/<file>
set -euo pipefail
cd "$(dirname "$0")/.."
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
if [ ! -f "$dir/build.ninja" ]; then
  # Tests stay on: the configure step writes the generated seeds with them.
  CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZELTRA_BUILD_BENCH=OFF
else
  cmake "$dir" >/dev/null
fi

# Every fuzz target the configure step made, or the ones named.
if (($#)); then
  targets=("$@")
else
  mapfile -t targets < <(ninja -C "$dir" -t targets all | sed -n 's/^\([A-Za-z0-9_]*\)_fuzz: phony$/\1/p' | sort)
fi
if ((${#targets[@]} == 0)); then
  echo "fuzz: no fuzz targets in $dir" >&2
  exit 2
fi
cmake --build "$dir" -j "$jobs" --target "${targets[@]/%/_fuzz}"

mkdir -p "$dir/fuzz/artifacts"
failed=()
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
  # -timeout: one input running this long is a hang; -rss_limit_mb: memory
  # no input may need; -max_len: room for the long seeds.
  if ! "$dir/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
      -max_len=200000 -print_final_stats=1 \
      -artifact_prefix="$dir/fuzz/artifacts/${name}-" "$corpus" "${seeds[@]}" \
      > "$dir/fuzz/${name}.log" 2>&1; then
    echo "fuzz: $name FAILED (log: $dir/fuzz/${name}.log)" >&2
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*Test unit written to)' "$dir/fuzz/${name}.log" >&2 || tail -n 20 "$dir/fuzz/${name}.log" >&2
    failed+=("$name")
  else
    grep -E '^stat::number_of_executed_units' "$dir/fuzz/${name}.log" | sed "s/^/fuzz: $name /" || true
  fi
done

if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: every target ran ${seconds}s without a failure"
