#!/usr/bin/env bash
# Installs what is missing, builds the programs (not the tests or
# benchmarks: scripts/test.sh builds those), and runs the suite's main job: applying the
# example blueprint (dorozaraz) twice under a fresh temporary directory. The
# first run converges its declarations; the second finds nothing to change.
# Nothing outside that directory is touched.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh programs
export PATH="$PWD/build/bin:$PATH"
root=$(mktemp -d)
echo "== first apply (root: $root)"
zeltractl dorozaraz apply examples/dorozaraz --param root="$root"
echo "== second apply"
zeltractl dorozaraz apply examples/dorozaraz --param root="$root"
echo "== files written"
find "$root" -type f | sort
