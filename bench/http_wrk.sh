#!/usr/bin/env bash
# HTTP load benchmark: the API server against nginx serving a static file of the same size, in
# one run, on loopback only, bounded in time.
#
#   bash scripts/services.sh start && set -a && . .services/env && set +a
#   cmake --preset bench && cmake --build build/bench --target http_bench_server
#   bash bench/http_wrk.sh [seconds per run, default 10]
#
# Measures, with wrk at 64 connections:
#   - GET /healthz, and GET /api/v1/godot-versions (a real PostgreSQL read per request), each
#     next to nginx answering a static JSON file of exactly the same body size: requests per
#     second and p99 latency, and their ratios (server / nginx);
#   - 5,000 idle keep-alive connections: the server's resident memory per connection, and
#     /healthz under load while they are held open, against the same load without them.
# Installs wrk and nginx-light from Debian when they are missing. Every process it starts is
# stopped by its pid at the end.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-10}"
server_bin="${CVN_HTTP_BENCH_SERVER:-$root/build/bench/bench/http_bench_server}"
connections=64
idle=5000

if [ -z "${CVN_TEST_DATABASE_URL:-}" ]; then
  echo "CVN_TEST_DATABASE_URL is not set (bash scripts/services.sh start; . .services/env)" >&2
  exit 2
fi
if [ ! -x "$server_bin" ]; then
  echo "$server_bin is missing (cmake --build build/bench --target http_bench_server)" >&2
  exit 2
fi
. "$root/bench/wrk_harness.sh"
harness_require_tools

# The server, with a header time-out above the idle phase's length.
start_server addr 100 "$server_bin" 120s
addr="$(server_value addr)"

# nginx with the same bodies as static files.
mkdir -p "$work/www/api/v1"
curl -fsS "http://$addr/healthz" >"$work/www/healthz"
curl -fsS "http://$addr/api/v1/godot-versions" >"$work/www/api/v1/godot-versions"
start_nginx 4096 "default_type application/json;" /healthz

run_wrk() { wrk_latency -t4 -c"$connections" -d"${seconds}s" "$1"; }

report() {
  local name="$1" ours="$2" theirs="$3"
  read -r rps p99 <<<"$ours"
  read -r nrps np99 <<<"$theirs"
  printf '%-28s server %8s rps p99 %7s us | nginx %8s rps p99 %7s us | rps ratio %s, p99 ratio %s\n' \
    "$name" "$rps" "$p99" "$nrps" "$np99" "$(ratio "$rps" "$nrps")" "$(ratio "$p99" "$np99")"
}

echo "wrk -t4 -c$connections -d${seconds}s on $(nproc) processors (load: $(cut -d' ' -f1-3 /proc/loadavg))"
echo "body sizes: /healthz $(wc -c <"$work/www/healthz") B, /api/v1/godot-versions $(wc -c <"$work/www/api/v1/godot-versions") B"
healthz="$(run_wrk "http://$addr/healthz")"
healthz_nginx="$(run_wrk "http://127.0.0.1:$nginx_port/healthz")"
report "GET /healthz" "$healthz" "$healthz_nginx"
versions="$(run_wrk "http://$addr/api/v1/godot-versions")"
versions_nginx="$(run_wrk "http://127.0.0.1:$nginx_port/api/v1/godot-versions")"
report "GET /api/v1/godot-versions" "$versions" "$versions_nginx"

# Idle keep-alive connections: each makes one request and then stays open without a word.
before="$(rss_kib "$server_pid")"
python3 - "$addr" "$idle" "$work/idle.ready" <<'EOF' &
import socket, sys, time
host, port = sys.argv[1].rsplit(":", 1)
n, ready = int(sys.argv[2]), sys.argv[3]
conns = []
for _ in range(n):
    s = socket.create_connection((host, int(port)))
    s.sendall(b"GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n")
    got = b""
    while b"\r\n\r\n" not in got or not got.endswith(b"}\n"):
        got += s.recv(4096)
    conns.append(s)
open(ready, "w").close()
time.sleep(600)
EOF
idle_pid=$!
pids+=("$idle_pid")
for _ in $(seq 1 600); do
  [ -e "$work/idle.ready" ] && break
  sleep 0.1
done
[ -e "$work/idle.ready" ] || { echo "idle connections did not open" >&2; exit 1; }
sleep 1
after="$(rss_kib "$server_pid")"
held="$(ls /proc/"$server_pid"/fd | wc -l)"
echo "idle keep-alive: $idle connections held (server descriptors: $held), RSS $before KiB -> $after KiB, $(awk -v a="$after" -v b="$before" -v n="$idle" 'BEGIN { printf "%.2f", (a - b) / n }') KiB per connection"
loaded="$(run_wrk "http://$addr/healthz")"
report "GET /healthz, $idle idle held" "$loaded" "$healthz"
echo "(the last line compares the server with and without the idle connections)"
