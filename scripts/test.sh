#!/usr/bin/env bash
# Runs every test: installs what is missing, builds with sanitizers, starts throwaway services on
# loopback, runs CTest with all labels, and stops the services again.
#   scripts/test.sh [ctest arguments...]     e.g. scripts/test.sh -L unit
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/install-deps.sh
bash scripts/build.sh asan

trap 'bash scripts/services.sh stop' EXIT
bash scripts/services.sh start >/dev/null
set -a
# shellcheck disable=SC1091
. .services/env
set +a
# The builder images the Docker tests run (cached; fast after the first run on a machine).
if [ -n "${CVN_TEST_DOCKER_HOST:-}" ]; then
  DOCKER_HOST=$CVN_TEST_DOCKER_HOST bash scripts/builder-images.sh
fi
export CVN_TEST_REQUIRE_SERVICES=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

jobs=$(nproc)
ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 600 "$@"
