#!/usr/bin/env bash
# Configures and builds the suite into ./build (incremental; ccache when present).
#
#   bash scripts/build.sh [target ...]     default: everything
#
# `programs` builds the suite's programs alone, without tests or benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build-env.sh
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build build -j "$jobs" ${1:+--target "$@"}
