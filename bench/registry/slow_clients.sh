#!/usr/bin/env bash
# How long zeltra-registry takes to answer a well-behaved client while many
# slow clients are connected: each slow client sends one header line every
# few seconds and never finishes its request. Prints the time of each probe
# request (a fresh connection, GET of a module's version list); a probe
# that gets no answer within the probe limit prints "timeout". The server
# listens on 127.0.0.1 only and is stopped by its PID.
#
#   bash bench/registry/slow_clients.sh [slow clients, default 300] [seconds between lines, default 3]
#                                       [probes, default 5] [probe limit in seconds, default 45]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
bin="${ZELTRA_REGISTRY_BIN:-$root/build/bin/zeltra-registry}"
[ -x "$bin" ] || { echo "build first: ninja -C build bin/zeltra-registry" >&2; exit 1; }
slow="${1:-300}"
every="${2:-3}"
probes="${3:-5}"
limit="${4:-45}"

work="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
"$bin" serve --addr "127.0.0.1:$port" --dir "$work/data" 2>"$work/registry.log" &
pid=$!
for _ in $(seq 1 200); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.05
done

python3 - "$port" "$slow" "$every" "$probes" "$limit" <<'PY'
import resource, socket, sys, threading, time

port, slow, every, probes, limit = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, slow + 256)), hard))

stop = threading.Event()
conns = []
for i in range(slow):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /acme/slow/@v/list HTTP/1.1\r\nHost: x\r\n")
    conns.append(s)

def trickle():
    n = 0
    while not stop.wait(every):
        n += 1
        for s in conns:
            try:
                s.sendall(b"X-Slow-%d: a\r\n" % n)
            except OSError:
                pass

t = threading.Thread(target=trickle, daemon=True)
t.start()
time.sleep(every + 1)  # every slow client has sent a second line
print(f"{slow} slow clients, one header line every {every:g}s")
for i in range(probes):
    start = time.monotonic()
    try:
        p = socket.create_connection(("127.0.0.1", port), timeout=limit)
        p.settimeout(max(0.1, limit - (time.monotonic() - start)))
        p.sendall(b"GET /acme/probe/@v/list HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        got = p.recv(64)
        p.close()
        took = time.monotonic() - start
        status = got.split(b" ")[1].decode() if got.startswith(b"HTTP/1.1 ") else "no answer"
        print(f"probe {i + 1}: {took * 1000:.1f} ms (status {status})")
    except OSError:
        print(f"probe {i + 1}: timeout after {time.monotonic() - start:.1f} s")
    time.sleep(1)
closed = 0
for s in conns:
    s.setblocking(False)
    try:
        if s.recv(1) == b"":
            closed += 1
    except BlockingIOError:
        pass
    except OSError:
        closed += 1
print(f"slow clients closed by the server meanwhile: {closed} of {slow}")
stop.set()
PY
