#!/usr/bin/env bash
# Runs cvn-server: installs what is missing, builds the optimised binary and starts it with
# configs/config.yaml (or the file named by CVN_CONFIG). Extra arguments go to the server.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/install-deps.sh
bash scripts/build.sh release
exec build/release/cmd/cvn-server/cvn-server -config "${CVN_CONFIG:-configs/config.yaml}" "$@"
