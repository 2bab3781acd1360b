#!/usr/bin/env bash
# Requests per second and 99th-percentile latency of zeltra-registry on its
# list, info and zip endpoints, beside nginx serving the same answers as
# static files on the same machine (the ceiling), both driven by wrk with
# 64 connections. Both servers listen on 127.0.0.1 only and are stopped by
# their PIDs.
#
#   bash bench/registry/compare.sh [package KiB, default 16] [seconds per run, default 10]
#
# ZELTRA_WRK_THREADS sets wrk's threads (default 4).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
bin="$root/build/bin"
[ -x "$bin/zeltra-registry" ] && [ -x "$bin/zeltra-module" ] || { echo "build first: bash scripts/build.sh" >&2; exit 1; }
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || { echo "missing $tool: bash scripts/setup.sh" >&2; exit 1; }
done
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
kib="${1:-16}"
secs="${2:-10}"
conns=64
threads=${ZELTRA_WRK_THREADS:-4}

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_port() {
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# A module with a file of random bytes, which do not compress, so the
# package has about the size asked for.
(cd "$work" && HOME="$work" "$bin/zeltra-module" init acme/bench >/dev/null)
head -c "$((kib * 1024))" /dev/urandom > "$work/bench/data.bin"
(cd "$work/bench" && HOME="$work" "$bin/zeltra-module" build -o "$work/bench.zip" >/dev/null)

reg_port="$(free_port)"
"$bin/zeltra-registry" serve --addr "127.0.0.1:$reg_port" --dir "$work/data" 2>"$work/registry.log" &
pids+=($!)
wait_port "$reg_port"
reg="http://127.0.0.1:$reg_port"
curl -sf -F "manifest=@$work/bench/manifest.yaml" -F "module=@$work/bench.zip" "$reg/publish"

# nginx serves what the registry answers, as files under the same paths.
static="$work/static/acme/bench/@v"
mkdir -p "$static" "$work/nginx-tmp"
curl -sf "$reg/acme/bench/@v/list" > "$static/list"
curl -sf "$reg/acme/bench/@v/0.1.0.info" > "$static/0.1.0.info"
cp "$work/data/acme/bench/0.1.0/module.zip" "$static/0.1.0.zip"
chmod -R a+rX "$work"
ngx_port="$(free_port)"
cat > "$work/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  types { text/plain list; application/json info; application/zip zip; }
  default_type application/octet-stream;
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 100000;
  client_body_temp_path $work/nginx-tmp/body;
  proxy_temp_path $work/nginx-tmp/proxy;
  fastcgi_temp_path $work/nginx-tmp/fastcgi;
  uwsgi_temp_path $work/nginx-tmp/uwsgi;
  scgi_temp_path $work/nginx-tmp/scgi;
  server {
    listen 127.0.0.1:$ngx_port;
    root $work/static;
  }
}
CONF
"$nginx_bin" -e "$work/nginx-error.log" -p "$work" -c "$work/nginx.conf" &
pids+=($!)
wait_port "$ngx_port"
ngx="http://127.0.0.1:$ngx_port"
for p in list 0.1.0.info 0.1.0.zip; do
  cmp -s <(curl -sf "$reg/acme/bench/@v/$p") <(curl -sf "$ngx/acme/bench/@v/$p") || { echo "answers differ: $p" >&2; exit 1; }
done

# "<requests/s> <p99 in ms>" of one wrk run.
measure() {
  wrk -t "$threads" -c "$conns" -d "${secs}s" --latency "$1" | awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /^ +99%/ { p99 = ms($2) }
    /^Requests\/sec:/ { rps = $2 }
    END { printf "%.0f %.2f\n", rps, p99 }'
}

printf 'package %s bytes; wrk: %d threads, %d connections, %ss per run\n' \
  "$(stat -c %s "$work/bench.zip")" "$threads" "$conns" "$secs"
printf '%-6s %-16s %12s %10s\n' endpoint server "requests/s" "p99 ms"
for ep in list 0.1.0.info 0.1.0.zip; do
  name="${ep#0.1.0.}"
  read -r n_rps n_p99 < <(measure "$ngx/acme/bench/@v/$ep")
  read -r r_rps r_p99 < <(measure "$reg/acme/bench/@v/$ep")
  printf '%-6s %-16s %12s %10s\n' "$name" "nginx (ceiling)" "$n_rps" "$n_p99"
  printf '%-6s %-16s %12s %10s\n' "$name" "zeltra-registry" "$r_rps" "$r_p99"
  printf '%-6s ratio (registry / nginx): %s\n' "$name" "$(awk -v a="$r_rps" -v b="$n_rps" 'BEGIN { printf "%.2f", a / b }')"
done
