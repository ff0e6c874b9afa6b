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
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
