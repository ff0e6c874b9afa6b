# What the benchmarks that run the whole server against the test services share: the checks that
# the services, the server binary and the builder image are there, and the clock. Source it after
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
