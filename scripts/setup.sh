#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test the suite.
# Idempotent: when every package is present it returns without touching apt.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libgrpc++-dev libgrpc-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libyaml-dev libsimdjson-dev libsqlite3-dev sqlite3 libpq-dev
  libcurl4-openssl-dev libexpat1-dev libcpp-httplib-dev libnats-dev libgit2-dev
  libarchive-dev zlib1g-dev libbz2-dev libzip-dev libssl-dev libre2-dev
  libhowardhinnant-date-dev tzdata uuid-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  age nats-server postgresql-15 iproute2 nftables iptables openssl util-linux zip unzip
  zsh fish golang-starlark-dev json-schema-test-suite pgloader
  wrk nginx curl python3
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  # Keep installing the server package from starting a cluster on the host.
  if [ ! -e /usr/sbin/policy-rc.d ] && [ "$(id -u)" = 0 ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod 0755 /usr/sbin/policy-rc.d
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages that tests run as peers, pinned by their lock files. Node.js
# itself comes with the machine; without it those tests skip.
root="$(cd "$(dirname "$0")/.." && pwd)"
for dir in "$root"/tests/npm/*/; do
  [ -f "$dir/package-lock.json" ] || continue
  if [ ! -d "$dir/node_modules" ] && command -v npm >/dev/null 2>&1; then
    echo "setup: npm ci in $dir"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
