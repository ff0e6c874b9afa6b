#!/usr/bin/env bash
# The service's own cost on a whole build: the stand-in engine (internal/runner/testdata/engine,
# tagged 4.3-stable in a local repository) built
#   (a) through the real cvn-server: HTTP submit, claim, workspace from the mirror cache, the
#       builder container, artifact stored, followed on the build's log stream to its end;
#   (b) by a plain `docker run` of the same builder image on a checkout of the same tree, with the
#       SCons command line the server used (read from its trace log line "scons"), the same
#       environment, network mode and ccache volume.
# Reports per round the wall times and their ratio (a)/(b), with a cold mirror cache (a fresh
# server and data directory) and a warm one (the next build on that server), and the time from
# submit to the container's start (the Docker daemon's start event) next to the time from
# `docker run` to the start of the plain container, which is the daemon's own part of it.
#
# The build's length is set with the stand-in's stand_in_sleep switch (an ordinary SCons
# argument, so both sides pass it): the service's cost does not depend on what the container does,
# and a sleep stretches the build to the length the aim is stated for.
#
#   bash scripts/services.sh start && set -a && . .services/env && set +a
#   cmake --preset release && cmake --build build/release --target cvn-server
#   DOCKER_HOST=$CVN_TEST_DOCKER_HOST bash scripts/builder-images.sh
#   bash bench/service_overhead.sh [seconds the build sleeps, default 60] [rounds, default 2]
#
# Every process it starts is stopped by its pid at the end; the database it makes is dropped.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
sleep_s="${1:-60}"
rounds="${2:-2}"
server_bin="${CVN_SERVER_BIN:-$root/build/release/cmd/cvn-server/cvn-server}"
image=cvn/linux:latest

. "$root/bench/service_bench.sh"
service_bench_require "$server_bin" "cmake --build build/release --target cvn-server" "$image"

work="$(mktemp -d /tmp/cvn-service-bench.XXXXXX)"
db="cvn_service_bench_$$"
server_pid=""
token="$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')"
stop_server() {
  service_bench_stop "$server_pid"
  server_pid=""
}
# The plain build's tree holds files of the container's user: the container removes them.
clear_tree() {
  if [ -d "$work/tree" ]; then
    docker run --rm --entrypoint sh -v "$work/tree:/src:z" "$image" -c 'rm -rf /src/bin' \
      >/dev/null 2>&1 || true
    rm -rf "$work/tree"
  fi
}
cleanup() {
  stop_server
  psql -q "$CVN_TEST_DATABASE_URL" -c "DROP DATABASE IF EXISTS $db WITH (FORCE)" >/dev/null || true
  clear_tree
  rm -rf "$work"
}
trap cleanup EXIT

secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'; }

# The engine repository.
cp -r "$root/internal/runner/testdata/engine" "$work/engine"
git -C "$work/engine" init -q -b main
git -C "$work/engine" add -A
git -C "$work/engine" -c user.name=bench -c user.email=bench@localhost commit -q -m "stand-in engine"
git -C "$work/engine" tag 4.3-stable

dsn="$(service_bench_database "$db")"

# Starts a server on a fresh data directory (an empty mirror cache) and sets $base.
start_server() {
  local data="$1" level="$2"
  cat >"$work/config.yaml" <<EOF
addr: "127.0.0.1:0"
data_dir: $data
godot_repo: $work/engine
database:
  dsn: "$dsn"
docker:
  host: "$CVN_TEST_DOCKER_HOST"
artifacts:
  backend: fs
build:
  workspace_mount: bind
  workers: 1
rate_limit:
  enabled: false
EOF
  service_bench_start "$work/config.yaml" "$level" "$data.log"
}

# One build through the server; prints its times.
service_build() {
  local tag="$1" t0 t1 id status
  t0=$(now_ns)
  id=$(api -X POST "$base/api/v1/builds" -d "{\"godot_ref\":\"4.3-stable\",\"platform\":\"linuxbsd\",\
\"arch\":\"x86_64\",\"target\":\"editor\",\"extra_scons\":[\"stand_in_sleep=$sleep_s\",\"cvn_bench=$tag\"]}" |
    jq -r .id)
  api -N "$base/api/v1/builds/$id/logs" >/dev/null
  t1=$(now_ns)
  status=$(api "$base/api/v1/builds/$id" | jq -r .status)
  if [ "$status" != succeeded ]; then
    echo "build $id ended $status" >&2
    exit 1
  fi
  times "$t0" "$t1"
}

# The Docker daemon's start and die events (ns) of the first container started between $1 and $2
# (ns): "<start> <die>".
container_span() {
  docker events --since "$(secs 0 "$1")" --until "$(secs 0 "$(($2 + 1000000000))")" \
    --filter type=container --filter event=start --filter event=die \
    --format '{{.Status}} {{.TimeNano}}' |
    awk '$1 == "start" && !s { s = $2 } $1 == "die" && s && !d { d = $2 } END { print s, d }'
}

# "<wall s> <start to container start s> <wall outside the container's life s>" of a run from
# $1 to $2 (ns).
times() {
  local span start die
  span=$(container_span "$1" "$2")
  read -r start die <<<"$span"
  echo "$(secs "$1" "$2") $(secs "$1" "$start") $(secs "$((die - start))" "$(($2 - $1))")"
}

# The same build in a plain container; prints its times.
plain_build() {
  local tag="$1" t0 t1 args
  args=${argv/cvn_bench=capture/cvn_bench=$tag}
  clear_tree
  git clone -q "$work/engine" "$work/tree"
  git -C "$work/tree" checkout -q 4.3-stable
  t0=$(now_ns)
  # shellcheck disable=SC2086
  docker run --rm --network none -v cvn-ccache:/ccache -e NO_COLOR=1 -e CCACHE_DIR=/ccache \
    -e CCACHE_BASEDIR=/src -e CCACHE_NOHASHDIR=1 -v "$work/tree:/src:z" -w /src "$image" \
    $args >/dev/null 2>&1
  t1=$(now_ns)
  times "$t0" "$t1"
}

# The catalog, and the SCons command line, from one unmeasured build at trace level.
start_server "$work/data-capture" trace
api -X POST "$base/api/v1/admin/godot-versions" -o /dev/null -d "{\"name\":\"4.3 stable\",\
\"ref\":\"4.3-stable\",\"repo\":\"$work/engine\",\"major\":4,\"minor\":3,\"is_default\":true}"
service_build capture >/dev/null
argv=$(grep 'msg=scons' "$work/data-capture.log" | head -1 | sed 's/.* argv="\([^"]*\)".*/\1/')
stop_server
echo "scons $argv"
echo "build: stand-in engine, stand_in_sleep=$sleep_s, image $image, $rounds rounds"
# service_s, plain_s: wall times; ratio: service_s / plain_s; submit_start_s: from the service's
# submit to the container's start; run_start_s: from `docker run` to the container's start, the
# daemon's own share of the former; service_out_s, plain_out_s: the wall time outside the
# container's life (start to exit), which is what each side adds to the build itself and does not
# move with the load on the build.
format='%-6s %-6s %10s %10s %7s %15s %12s %14s %12s\n'
# shellcheck disable=SC2059
printf "$format" round cache service_s plain_s ratio submit_start_s run_start_s service_out_s \
  plain_out_s

# One result line: cache state and the service's times (the round and the plain times from the
# loop).
row() {
  # shellcheck disable=SC2059
  printf "$format" "$r" "$1" "$2" "$plain" \
    "$(awk -v a="$2" -v b="$plain" 'BEGIN { printf "%.3f", a / b }')" "$3" "$plain_start" "$4" \
    "$plain_out"
}
for r in $(seq 1 "$rounds"); do
  start_server "$work/data-$r" info
  res=$(service_build "cold$r")
  read -r cold cold_start cold_out <<<"$res"
  res=$(service_build "warm$r")
  read -r warm warm_start warm_out <<<"$res"
  stop_server
  res=$(plain_build "plain$r")
  read -r plain plain_start plain_out <<<"$res"
  row cold "$cold" "$cold_start" "$cold_out"
  row warm "$warm" "$warm_start" "$warm_out"
done
