#!/usr/bin/env bash
# Rate of `zeltra-backup create` beside its ceiling, `tar -cf - ... | sha256sum`,
# on the same configuration files (both archive and hash every byte; the
# backup also writes the artifact to a file, here on the same temporary
# file system). Each is run twice and the faster time kept.
#
#   bash bench/backup/create_compare.sh [total MiB, default 256] [files, default 8]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
bin="$root/build/bin/zeltra-backup"
[ -x "$bin" ] || { echo "build first: bash scripts/build.sh" >&2; exit 1; }
mib="${1:-256}"
files="${2:-8}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

per=$((mib / files))
list=()
for i in $(seq 1 "$files"); do
  head -c "$((per << 20))" /dev/urandom > "$work/conf$i.yaml"
  list+=("$work/conf$i.yaml")
done
joined="$(IFS=,; echo "${list[*]}")"
bytes=$((per * files << 20))

best() {  # best of two runs of "$@", in seconds
  local b=""
  for _ in 1 2; do
    local t0 t1
    t0=$(date +%s.%N)
    "$@" > /dev/null
    t1=$(date +%s.%N)
    b=$(awk -v a="$t0" -v z="$t1" -v b="$b" 'BEGIN { d = z - a; if (b == "" || d < b) print d; else print b }')
  done
  echo "$b"
}

ceiling() { tar -cf - -C "$work" $(cd "$work" && ls conf*.yaml) | sha256sum; }
create() { "$bin" create --log-level error --dest "$work/artifact.tar" --config "$joined"; }

t_tar=$(best ceiling)
t_backup=$(best create)
rate() { awk -v n="$bytes" -v t="$1" 'BEGIN { printf "%.1f", n / 1048576 / t }'; }
printf '%-36s %8s MB/s\n' "tar -cf - | sha256sum (ceiling)" "$(rate "$t_tar")"
printf '%-36s %8s MB/s\n' "zeltra-backup create" "$(rate "$t_backup")"
printf 'ratio (backup / ceiling): %s\n' "$(awk -v a="$t_tar" -v b="$t_backup" 'BEGIN { printf "%.2f", a / b }')"
