#!/usr/bin/env bash
# Requests per second and 99th-percentile latency of zeltra-registry beside
# nginx on the same machine, both driven by wrk with the same threads and
# connections:
#
#   list       GET …/@v/list of a module with one version
#   info       GET …/@v/V.info
#   zip        GET …/@v/V.zip of a package of the size asked for (16 KiB)
#   list101    GET …/@v/list of a module with 101 versions
#   zip1m      GET …/@v/V.zip of a 1 MiB package
#   publish    POST /publish of a new version each time (a package of the
#              size asked for), against a WebDAV PUT of the same bytes
#
# nginx serves the registry's answers as static files (sendfile on), and
# takes the PUTs with its dav module (which does not fsync; the registry
# makes every package durable before it answers). The two servers are run
# alternately, in a random order each round, so that a busy spell of the
# shared machine slows both alike; each case prints the medians of the
# rounds and the ratio of the medians (rate: registry / nginx; for
# publish also the time ratio, nginx / registry rate). Both servers listen
# on 127.0.0.1 only and are stopped by their PIDs.
#
#   bash bench/registry/compare.sh [package KiB, default 16] [seconds per run, default 5]
#                                  [rounds, default 5] [cases, default all]
#
# ZELTRA_WRK_THREADS and ZELTRA_WRK_CONNS set wrk's threads (default 4)
# and connections (default 64) for the reads; ZELTRA_PUBLISH_CONNS the
# connections for publish (default 1, which is the time of one
# publication; threads are then at most that many). ZELTRA_BASELINE names
# another zeltra-registry program (an earlier build) to run as a third
# side, over a copy of the same data, for before-and-after figures from
# one run.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
bin="${ZELTRA_BIN:-$root/build/bin}"
[ -x "$bin/zeltra-registry" ] && [ -x "$bin/zeltra-module" ] || { echo "build first: bash scripts/build.sh" >&2; exit 1; }
for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || { echo "missing $tool: bash scripts/setup.sh" >&2; exit 1; }
done
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
"$nginx_bin" -V 2>&1 | grep -q -- --with-http_dav_module || { echo "nginx lacks the dav module" >&2; exit 1; }
kib="${1:-16}"
secs="${2:-5}"
rounds="${3:-5}"
cases="${4:-list info zip list101 zip1m publish}"
conns=${ZELTRA_WRK_CONNS:-64}
threads=${ZELTRA_WRK_THREADS:-4}
pub_conns=${ZELTRA_PUBLISH_CONNS:-1}
pub_threads=$((threads < pub_conns ? threads : pub_conns))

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

reg_port="$(free_port)"
"$bin/zeltra-registry" serve --addr "127.0.0.1:$reg_port" --dir "$work/data" 2>"$work/registry.log" &
pids+=($!)
wait_port "$reg_port"
reg="http://127.0.0.1:$reg_port"

# Publishes module $1 at version $2 with $3 bytes of random data (which do
# not compress, so the package has about that size).
publish() {
  local dir="$work/src/$1/$2"
  mkdir -p "$(dirname "$dir")"
  (cd "$(dirname "$dir")" && HOME="$work" "$bin/zeltra-module" init "$1" >/dev/null && mv "$(basename "$1")" "$dir")
  sed -i "s/^version: .*/version: $2/" "$dir/manifest.yaml"
  head -c "$3" /dev/urandom >"$dir/data.bin"
  (cd "$dir" && HOME="$work" "$bin/zeltra-module" build -o "$dir.zip" >/dev/null)
  curl -sf -F "manifest=@$dir/manifest.yaml" -F "module=@$dir.zip" "$reg/publish"
}
publish acme/bench 0.1.0 "$((kib * 1024))"
publish acme/big 0.1.0 "$((1024 * 1024))"
for i in $(seq 0 100); do publish acme/many "0.$((i / 10)).$((i % 10))" 16; done
head -c "$((kib * 1024))" /dev/urandom >"$work/publish.bin"

# nginx serves what the registry answers, as files under the same paths.
static="$work/static"
mkdir -p "$work/nginx-tmp" "$work/dav/dav"
declare -A path=(
  [list]=acme/bench/@v/list [info]=acme/bench/@v/0.1.0.info [zip]=acme/bench/@v/0.1.0.zip
  [list101]=acme/many/@v/list [zip1m]=acme/big/@v/0.1.0.zip)
for c in list info zip list101 zip1m; do
  mkdir -p "$(dirname "$static/${path[$c]}")"
  curl -sf "$reg/${path[$c]}" >"$static/${path[$c]}"
done
[ "$(wc -l <"$static/acme/many/@v/list")" = 101 ] || { echo "the module has no 101 versions" >&2; exit 1; }
chmod -R a+rX "$work"
# nginx's workers may run as another user: they write the PUTs.
chmod 0777 "$work/dav" "$work/dav/dav"
ngx_port="$(free_port)"
cat >"$work/nginx.conf" <<CONF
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
  client_body_temp_path $work/dav/tmp;
  proxy_temp_path $work/nginx-tmp/proxy;
  fastcgi_temp_path $work/nginx-tmp/fastcgi;
  uwsgi_temp_path $work/nginx-tmp/uwsgi;
  scgi_temp_path $work/nginx-tmp/scgi;
  server {
    listen 127.0.0.1:$ngx_port;
    root $static;
    location /dav/ {
      root $work/dav;
      dav_methods PUT;
      create_full_put_path on;
      client_max_body_size 64m;
    }
  }
}
CONF
"$nginx_bin" -e "$work/nginx-error.log" -p "$work" -c "$work/nginx.conf" &
pids+=($!)
wait_port "$ngx_port"
ngx="http://127.0.0.1:$ngx_port"
declare -A url=([registry]="$reg" [nginx]="$ngx")
sides="registry nginx"
if [ -n "${ZELTRA_BASELINE:-}" ]; then
  cp -a "$work/data" "$work/data-baseline"
  base_port="$(free_port)"
  "$ZELTRA_BASELINE" serve --addr "127.0.0.1:$base_port" --dir "$work/data-baseline" 2>"$work/baseline.log" &
  pids+=($!)
  wait_port "$base_port"
  url[baseline]="http://127.0.0.1:$base_port"
  sides="registry nginx baseline"
fi
for c in list info zip list101 zip1m; do
  for side in $sides; do
    cmp -s <(curl -sf "${url[$side]}/${path[$c]}") "$static/${path[$c]}" || { echo "answers differ: $side ${path[$c]}" >&2; exit 1; }
  done
done

# "<requests/s> <p99 in ms>" of one wrk run: $1 threads, $2 connections,
# the rest wrk's arguments. A run with an answer other than 2xx or 3xx, or
# a socket error (an answer slower than 30 seconds among them), fails.
measure() {
  local t="$1" c="$2" out
  shift 2
  if ! out="$(wrk -t "$t" -c "$c" -d "${secs}s" --timeout 30s --latency "$@" 2>&1)" || grep -qE "Non-2xx|Socket errors" <<<"$out"; then
    echo "wrk $*: failed requests" >&2
    echo "$out" >&2
    tail -n 5 "$work"/*.log >&2
    return 1
  fi
  awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /^ +99%/ { p99 = ms($2) }
    /^Requests\/sec:/ { rps = $2 }
    END { printf "%.0f %.2f\n", rps, p99 }' <<<"$out"
}

median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Runs one server's side of a case: appends "<rps> <p99>" to $work/<case>.<side>.
run_side() {
  local case="$1" side="$2" round="$3"
  local out="$work/$case.$side"
  if [ "$case" = publish ]; then
    local mode=publish
    if [ "$side" = nginx ]; then mode=put; fi
    measure "$pub_threads" "$pub_conns" -s "$here/publish.lua" "${url[$side]}" -- "$mode" "$work/publish.bin" "r$round" >>"$out"
    rm -rf "$work/dav/dav/r$round"
  else
    measure "$threads" "$conns" "${url[$side]}/${path[$case]}" >>"$out"
  fi
}

printf 'load: %s\n' "$(uptime)"
printf 'packages: %s and %s bytes; wrk: %d threads, %d connections (publish: %d, %d), %ss per run, %d rounds\n' \
  "$(stat -c %s "$work/src/acme/bench/0.1.0.zip")" "$(stat -c %s "$work/src/acme/big/0.1.0.zip")" \
  "$threads" "$conns" "$pub_threads" "$pub_conns" "$secs" "$rounds"
printf '%-8s %-16s %12s %10s   %s\n' case server "requests/s" "p99 ms" "(each round: requests/s)"
for c in $cases; do
  for r in $(seq 1 "$rounds"); do
    for side in $(shuf -e $sides); do run_side "$c" "$side" "$r"; done
  done
  for side in nginx ${sides/nginx /}; do
    label="$side"
    [ "$side" = registry ] && label=zeltra-registry
    [ "$side" = nginx ] && label="nginx (peer)"
    rps=$(cut -d' ' -f1 "$work/$c.$side" | median)
    p99=$(cut -d' ' -f2 "$work/$c.$side" | median)
    printf '%-8s %-16s %12.0f %10.2f   (%s)\n' "$c" "$label" "$rps" "$p99" "$(cut -d' ' -f1 "$work/$c.$side" | paste -sd' ')"
    eval "${side}_rps=$rps"
  done
  for side in $sides; do
    [ "$side" = nginx ] && continue
    rps="${side}_rps"
    printf '%-8s rate ratio (%s / nginx): %s' "$c" "$side" "$(awk -v a="${!rps}" -v b="$nginx_rps" 'BEGIN { printf "%.2f", a / b }')"
    if [ "$c" = publish ]; then
      printf '; time ratio (%s / nginx): %s' "$side" "$(awk -v a="${!rps}" -v b="$nginx_rps" 'BEGIN { printf "%.1f", b / a }')"
    fi
    printf '\n'
  done
done
printf 'load: %s\n' "$(uptime)"
