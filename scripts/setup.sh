#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the demo need.
# Idempotent, and quick when everything is present already.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build make pkg-config git ccache
  libboost1.81-dev libboost-url1.81-dev libboost-context1.81-dev
  libcurl4-openssl-dev libssl-dev openssl
  libmariadb-dev mariadb-server mariadb-client
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev
  curl ca-certificates
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
