#!/usr/bin/env bash
# Installs what is missing, checks that every facility is used from its one
# home (scripts/check-homes.sh, before anything is built), builds everything
# and runs the whole test suite, then runs it again built with the
# sanitizers (scripts/test-sanitize.sh; ZELTRA_SKIP_SANITIZE=1 leaves that
# out). Fails when the check or either run fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/check-homes.sh
bash scripts/build.sh
status=0
(cd build && ctest -j "${ZELTRA_TEST_JOBS:-$(nproc)}" --output-on-failure --timeout 600) || status=$?
if [ "${ZELTRA_SKIP_SANITIZE:-0}" != 1 ]; then
  bash scripts/test-sanitize.sh || status=$?
fi
exit "$status"
