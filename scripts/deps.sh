#!/usr/bin/env bash
# Installs the Debian packages Quorvane builds and tests with; quiet and quick
# when they are all present already.
set -euo pipefail
packages=(g++ cmake make pkg-config libgtest-dev libssl-dev zlib1g-dev
  nlohmann-json3-dev libzip-dev libcurl4-openssl-dev unzip
  libxml2-utils python3 openssl curl mosquitto mosquitto-clients vsftpd
  clang libclang-rt-14-dev ccache)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
