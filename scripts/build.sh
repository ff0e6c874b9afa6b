#!/usr/bin/env bash
# Configures and builds one preset: scripts/build.sh asan|release
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
preset=${1:-release}
extra=()
# Warnings are errors in the test build (which CI runs). The optimised build keeps them warnings:
# GCC 12 reports false -Wrestrict/-Wstringop-overflow positives inside the standard library at -O2.
if [ "$preset" = "asan" ]; then extra+=(-DCVN_WERROR=ON); fi
# The web front end first: the server embeds what it builds.
bash scripts/web.sh
cmake --preset "$preset" "${extra[@]}" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
