#!/usr/bin/env bash
# Builds the whole suite with AddressSanitizer (leak checking included) and
# UndefinedBehaviorSanitizer into ./build-asan and runs every test there.
# The first report stops the program that made it, so the test fails.
#
#   bash scripts/test-sanitize.sh [ctest arguments, e.g. -R starlark]
#
# ZELTRA_JOBS and ZELTRA_TEST_JOBS set the build's and the suite's
# parallelism (both default to the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
source scripts/build-env.sh
dir=build-asan

if [ ! -f "$dir/build.ninja" ]; then
  # -O1 (not the usual -O2) keeps the instrumented build quicker to compile
  # while the tests still run at a usable speed. Line tables only (-g1), kept
  # in the programs (no split DWARF): enough for the reports' stack traces to
  # name files and lines, which the sanitizers' symbolizer cannot read from
  # .dwo files. libstdc++'s assertions add bounds checks to the standard
  # containers' element access.
  cmake -S . -B "$dir" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -D_GLIBCXX_ASSERTIONS" \
    -DZELTRA_SPLIT_DWARF=OFF \
    -DZELTRA_SANITIZE=address,undefined \
    -DZELTRA_BUILD_BENCH=OFF
fi
cmake --build "$dir" -j "$jobs"

supp="$root/scripts/sanitize"
export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:strict_init_order=1:print_suppressions=0"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"

# Instrumented frames are several times larger: the main thread gets the
# same room for the deepest accepted input as an optimised build has on the
# usual 8 MiB (threads of a fixed size are scaled by the tests themselves,
# see stackguard::kStackScale).
ulimit -s 65536 2>/dev/null || echo "test-sanitize: cannot raise the stack limit; deep-input tests may fail" >&2

cd "$dir"
ctest -j "${ZELTRA_TEST_JOBS:-$(nproc)}" --output-on-failure --timeout 900 "$@"
