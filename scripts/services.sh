#!/usr/bin/env bash
# Starts and stops the throwaway services the tests use, each a process of our own on loopback:
#   scripts/services.sh start   # writes .services/env with where each one listens
#   scripts/services.sh stop    # stops exactly the processes that start began (by pid)
# s3rver comes from scripts/s3rver/node_modules, which scripts/install-deps.sh fills.
# The data lives in a temporary directory named in .services/root and is removed on stop.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
state="${CVN_SERVICES_DIR:-$top/.services}"
mkdir -p "$state"

# A port below the kernel's ephemeral range (32768 and up), so that no outgoing connection of
# another program can take it between this check and the service's bind.
free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$(( 10000 + RANDOM % 22000 ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  echo "no free port found" >&2
  return 1
}

pg_bin() {
  local d
  for d in /usr/lib/postgresql/15/bin /usr/lib/postgresql/*/bin; do
    if [ -x "$d/initdb" ]; then echo "$d"; return 0; fi
  done
  echo "postgresql server binaries not found (install postgresql)" >&2
  return 1
}

# Runs a command as the unprivileged postgres user when we are root (initdb refuses root).
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

wait_for() {
  local what=$1; shift
  for _ in $(seq 1 100); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "$what did not come up" >&2
  return 1
}

start_postgres() {
  local root=$1 bin port
  bin=$(pg_bin)
  port=$(free_port)
  mkdir -p "$root/pg"
  if [ "$(id -u)" -eq 0 ]; then chown postgres "$root/pg"; fi
  as_pg "$bin/initdb" -D "$root/pg/data" -U postgres -A trust -E UTF8 --no-sync >"$root/pg/initdb.log" 2>&1
  as_pg "$bin/pg_ctl" -D "$root/pg/data" -l "$root/pg/server.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -p $port -k $root/pg -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=300" \
    start >/dev/null
  head -1 "$root/pg/data/postmaster.pid" >"$state/postgres.pid"
  echo "CVN_TEST_DATABASE_URL=postgres://postgres@127.0.0.1:$port/postgres?sslmode=disable" >>"$state/env"
}

start_redis() {
  local root=$1 port
  port=$(free_port)
  mkdir -p "$root/redis"
  redis-server --bind 127.0.0.1 --port "$port" --dir "$root/redis" --save "" --appendonly no \
    --daemonize yes --pidfile "$root/redis/redis.pid" --logfile "$root/redis/redis.log"
  wait_for redis test -s "$root/redis/redis.pid"
  cp "$root/redis/redis.pid" "$state/redis.pid"
  wait_for redis redis-cli -p "$port" ping
  echo "CVN_TEST_REDIS_URL=redis://127.0.0.1:$port/0" >>"$state/env"
}

# s3rver accepts any signature but only its own account's access key id, "S3RVER"; the secret is
# the same text. Tests create a fresh bucket of their own; godot-builds exists for manual use.
start_s3rver() {
  local root=$1 port bin
  bin="$top/scripts/s3rver/node_modules/s3rver/bin/s3rver.js"
  if [ ! -f "$bin" ]; then
    echo "s3rver not installed (run scripts/install-deps.sh)" >&2
    return 1
  fi
  port=$(free_port)
  mkdir -p "$root/s3rver/data"
  nohup node "$bin" -d "$root/s3rver/data" -a 127.0.0.1 -p "$port" -s \
    --configure-bucket godot-builds </dev/null >"$root/s3rver/s3rver.log" 2>&1 &
  echo $! >"$state/s3rver.pid"
  wait_for s3rver bash -c "exec 3<>/dev/tcp/127.0.0.1/$port"
  {
    echo "CVN_TEST_S3_ENDPOINT=http://127.0.0.1:$port"
    echo "CVN_TEST_S3_ACCESS_KEY_ID=S3RVER"
    echo "CVN_TEST_S3_SECRET_ACCESS_KEY=S3RVER"
  } >>"$state/env"
}

# A private Docker Engine for the runner's tests: its own socket, data root, exec root and pidfile
# under the services directory, no firewall rules and no bridge (containers run with network
# "none"), and the vfs storage driver, which works on any file system. It starts a containerd of
# its own under the exec root. Never the system daemon: that one is not ours to touch.
start_dockerd() {
  local root=$1 dir
  if ! command -v dockerd >/dev/null 2>&1; then
    echo "dockerd not installed (run scripts/install-deps.sh)" >&2
    return 1
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "dockerd needs root; skipping the Docker Engine" >&2
    return 0
  fi
  dir="$root/docker"
  mkdir -p "$dir/data" "$dir/exec"
  nohup dockerd --host "unix://$dir/docker.sock" --data-root "$dir/data" --exec-root "$dir/exec" \
    --pidfile "$dir/docker.pid" --iptables=false --ip6tables=false --bridge=none \
    --storage-driver=vfs </dev/null >"$dir/dockerd.log" 2>&1 &
  echo $! >"$state/dockerd.pid"
  for _ in $(seq 1 600); do
    if curl -sf --unix-socket "$dir/docker.sock" http://docker/_ping >/dev/null 2>&1; then break; fi
    sleep 0.1
  done
  if ! curl -sf --unix-socket "$dir/docker.sock" http://docker/_ping >/dev/null 2>&1; then
    echo "dockerd did not come up; its log:" >&2
    tail -20 "$dir/dockerd.log" >&2
    return 1
  fi
  echo "CVN_TEST_DOCKER_HOST=unix://$dir/docker.sock" >>"$state/env"
}

# Stops our dockerd by its pid (it stops its containerd and containers itself) and unmounts
# whatever it may have left mounted under its directories, so removing them cannot reach into a
# mount.
stop_dockerd() {
  local root=$1 m
  stop_pid "$state/dockerd.pid" 300
  if [ -n "$root" ] && [ -d "$root/docker" ]; then
    { awk '{print $2}' /proc/self/mounts | grep "^$root/docker/" || true; } | sort -r |
      while read -r m; do
        umount -l "$m" 2>/dev/null || true
      done
  fi
}

# Stops the process whose pid `file` holds: TERM, then KILL after `tenths` tenths of a second
# (default 100).
stop_pid() {
  local file=$1 tenths=${2:-100} pid
  [ -f "$file" ] || return 0
  pid=$(cat "$file")
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 "$tenths"); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$file"
}

stop_all() {
  stop_dockerd "$(cat "$state/root" 2>/dev/null || true)"
  stop_pid "$state/s3rver.pid"
  stop_pid "$state/redis.pid"
  stop_pid "$state/postgres.pid"
  if [ -f "$state/root" ]; then
    rm -rf "$(cat "$state/root")"
    rm -f "$state/root"
  fi
  rm -f "$state/env"
}

case "${1:-}" in
  start)
    stop_all
    root=$(mktemp -d /tmp/cvn-services.XXXXXX)
    chmod 755 "$root"
    echo "$root" >"$state/root"
    : >"$state/env"
    start_postgres "$root"
    start_redis "$root"
    start_s3rver "$root"
    start_dockerd "$root"
    cat "$state/env"
    ;;
  stop)
    stop_all
    ;;
  *)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
