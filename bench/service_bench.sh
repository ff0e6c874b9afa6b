# What the benchmarks that run the whole server against the test services share: the checks that
# the services, the server binary and the builder image are there, the clock, a database of their
# own, starting and stopping the server, and calls of its API. Source it after
# `set -euo pipefail`.

# Stops with status 2 unless the test services are set in the environment and `$1` (the server
# binary) exists, `$2` saying how to build it; points docker at the test daemon and checks that it
# has the image `$3`.
service_bench_require() {
  local v
  for v in CVN_TEST_DATABASE_URL CVN_TEST_DOCKER_HOST; do
    if [ -z "${!v:-}" ]; then
      echo "$v is not set (bash scripts/services.sh start; . .services/env)" >&2
      exit 2
    fi
  done
  if [ ! -x "$1" ]; then
    echo "$1 is missing ($2)" >&2
    exit 2
  fi
  export DOCKER_HOST="$CVN_TEST_DOCKER_HOST"
  docker image inspect "$3" >/dev/null
}

now_ns() { date +%s%N; }

# Stops the process `$1` (nothing when empty) and waits for it.
service_bench_stop() {
  if [ -n "$1" ]; then
    kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}

# Makes the database `$1` on the test server and prints its URL.
service_bench_database() {
  psql -q "$CVN_TEST_DATABASE_URL" -c "CREATE DATABASE $1 TEMPLATE template0" >/dev/null || return 1
  python3 -c 'import sys, urllib.parse as u; p = u.urlsplit(sys.argv[1]); print(u.urlunsplit(p._replace(path="/" + sys.argv[2])))' \
    "$CVN_TEST_DATABASE_URL" "$1"
}

# Starts `$server_bin` on the configuration `$1` at log level `$2`, its log in `$3`, with `$token`
# as the bootstrap administrator token; sets $server_pid, and $base once it listens and is ready.
service_bench_start() {
  CVN_ADMIN_BOOTSTRAP_TOKEN="$token" "$server_bin" -config "$1" -log-level "$2" 2>"$3" &
  server_pid=$!
  for _ in $(seq 1 300); do
    if grep -q "msg=listening" "$3" 2>/dev/null; then break; fi
    sleep 0.05
  done
  base="http://$(grep -o 'msg=listening addr=[^ ]*' "$3" | head -1 | cut -d= -f3)"
  curl -sf -o /dev/null "$base/readyz"
}

# A call of the API as the bootstrap administrator.
api() { curl -sS -H "Authorization: Bearer $token" -H "Content-Type: application/json" "$@"; }
