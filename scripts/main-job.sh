#!/usr/bin/env bash
# Installs what is missing, builds, and runs the suite's main job on an example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
export PATH="$PWD/build/bin:$PATH"
if [ -x build/bin/zeltractl ]; then
  zeltractl --config examples/server.yaml
else
  echo "main-job: zeltractl is not built yet" >&2
  exit 1
fi
