#!/usr/bin/env bash
# Installs the Debian packages cvn-server needs to build, test and run.
# Safe to run repeatedly: packages already present are skipped.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates
  libboost1.81-dev libboost-url1.81-dev
  libpq-dev libhiredis-dev libcurl4-openssl-dev libssl-dev
  libyaml-cpp-dev nlohmann-json3-dev libre2-dev libfmt-dev libarchive-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  postgresql redis-server openssl procps
  libexpat1-dev
  # Docker Engine for the runner's tests, and what scripts/builder-images.sh and the registry
  # tests use: a Debian root file system, a static busybox, a local registry with htpasswd.
  docker.io mmdebstrap busybox-static docker-registry apache2-utils curl
  # Headless Chromium and a font for the web front end's browser tests.
  chromium fonts-dejavu-core
)
# Node.js and npm run s3rver (scripts/s3rver). A machine may already carry a Node.js of its own
# that bundles npm; Debian's packages are installed only when the commands are missing.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    SUDO=sudo
  else
    SUDO=
  fi
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# s3rver, pinned by scripts/s3rver/package-lock.json, into that folder's node_modules.
top=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -f "$top/scripts/s3rver/node_modules/s3rver/bin/s3rver.js" ]; then
  echo "installing: s3rver (npm)" >&2
  (cd "$top/scripts/s3rver" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
