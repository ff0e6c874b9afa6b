#!/usr/bin/env bash
# Artifact download benchmark: a 1 GiB artifact streamed through the API server against nginx
# serving the very same file, in one run, on loopback only, bounded in time.
#
#   bash scripts/services.sh start && set -a && . .services/env && set +a
#   cmake --preset release && cmake --build build/release --target download_bench_server
#   bash bench/download_wrk.sh [seconds per run, default 10]
#
# Measures:
#   - one client at a time (curl, three downloads each, alternating): MiB/s, best of three;
#   - four connections at once (wrk): bytes per second;
#   - the server's resident memory, sampled every 0.1 s while it serves, against its size
#     before the first download (what streaming a 1 GiB artifact costs it);
#   - with CVN_TEST_S3_ENDPOINT set (s3rver), the presigned redirect: requests per second and p99
#     of the 302 answer, and a client following it (curl -L), which makes exactly one request to
#     the server and one to the store.
# Installs wrk and nginx-light from Debian when they are missing. Every process it starts is
# stopped by its pid at the end.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-10}"
server_bin="${CVN_DOWNLOAD_BENCH_SERVER:-$root/build/release/bench/download_bench_server}"

if [ ! -x "$server_bin" ]; then
  echo "$server_bin is missing (cmake --build build/release --target download_bench_server)" >&2
  exit 2
fi
. "$root/bench/wrk_harness.sh"
harness_require_tools

start_server pid 600 "$server_bin" "$work/store"
addr="$(server_value addr)"
path="$(server_value path)"
file="$(server_value file)"
s3addr="$(server_value s3addr)"

# nginx serves the store's own file under the same path.
chmod 755 "$work/store" "$(dirname "$file")"
chmod 644 "$file"
mkdir -p "$work/www$(dirname "$path")"
ln -s "$file" "$work/www$path"
start_nginx 1024 "sendfile on; default_type application/octet-stream;" "$path"

# Samples the server's RSS into $work/rss until the file $work/rss.stop appears.
sample_rss() {
  while [ ! -e "$work/rss.stop" ]; do
    rss_kib "$server_pid" >>"$work/rss"
    sleep 0.1
  done
}

size="$(stat -c %s "$file")"
baseline_rss="$(rss_kib "$server_pid")"
sample_rss &
sampler=$!
pids+=("$sampler")

mib_per_s() { curl -fsS -o /dev/null -w '%{speed_download}' "$1" | awk '{ printf "%.0f", $1 / 1048576 }'; }
best=0
nbest=0
for _ in 1 2 3; do
  s="$(mib_per_s "http://$addr$path")"
  n="$(mib_per_s "http://127.0.0.1:$nginx_port$path")"
  [ "$s" -gt "$best" ] && best="$s"
  [ "$n" -gt "$nbest" ] && nbest="$n"
done

# wrk's transfer rate in MiB/s.
wrk_mib() {
  wrk -t2 -c4 -d"${seconds}s" --timeout 60s "$1" | awk '
    $1 == "Transfer/sec:" {
      v = $2
      if (v ~ /GB$/) { sub(/GB$/, "", v); v = v * 1024 }
      else if (v ~ /MB$/) { sub(/MB$/, "", v); v = v + 0 }
      else if (v ~ /KB$/) { sub(/KB$/, "", v); v = v / 1024 }
      printf "%.0f", v
    }'
}
wrk_server="$(wrk_mib "http://$addr$path")"
wrk_nginx="$(wrk_mib "http://127.0.0.1:$nginx_port$path")"
touch "$work/rss.stop"
wait "$sampler" 2>/dev/null || true
peak_rss="$(sort -n "$work/rss" | tail -1)"

echo "artifact: $size bytes on $(nproc) processors (load: $(cut -d' ' -f1-3 /proc/loadavg))"
printf 'one client (best of 3)     server %6s MiB/s | nginx %6s MiB/s | ratio %s\n' \
  "$best" "$nbest" "$(ratio "$best" "$nbest")"
printf 'four connections (wrk %ss) server %6s MiB/s | nginx %6s MiB/s | ratio %s\n' \
  "$seconds" "$wrk_server" "$wrk_nginx" "$(ratio "$wrk_server" "$wrk_nginx")"
echo "server RSS: $baseline_rss KiB before, at most $peak_rss KiB while serving ($(( (peak_rss - baseline_rss) / 1024 )) MiB more; the artifact is $(( size / 1048576 )) MiB)"

if [ -n "$s3addr" ]; then
  # The redirect answer itself, next to /healthz of the same server.
  read -r rrps rp99 <<<"$(wrk_latency -t2 -c16 -d"${seconds}s" "http://$s3addr$path")"
  read -r hrps hp99 <<<"$(wrk_latency -t2 -c16 -d"${seconds}s" "http://$s3addr/healthz")"
  printf 'presigned redirect (302)   %8s rps p99 %6s us | /healthz %8s rps p99 %6s us | p99 ratio %s\n' \
    "$rrps" "$rp99" "$hrps" "$hp99" "$(ratio "$rp99" "$hp99")"
  curl -fsS -L -o /dev/null -w 'following it: %{num_redirects} redirect, status %{http_code}, %{size_download} bytes from the store, %{time_total} s in all\n' \
    "http://$s3addr$path"
fi
