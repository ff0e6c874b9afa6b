#!/usr/bin/env bash
# Configures and builds one preset: scripts/build.sh asan|release
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
preset=${1:-release}
extra=()
if [ "${CI:-}" = "true" ] || [ "$preset" = "asan" ]; then extra+=(-DCVN_WERROR=ON); fi
cmake --preset "$preset" "${extra[@]}" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
