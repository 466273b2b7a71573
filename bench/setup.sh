#!/usr/bin/env bash
# Installs the Debian packages that only the benchmark needs: wrk (the load
# generator), nginx-light (the plain HTTP server it is compared with) and
# python3 (the database-stall measure, bench/stall/).
# Idempotent, and quick when all are present. The build's own packages come
# from scripts/setup.sh, which bench/run.sh runs first.
#
# Installing nginx must not start the system's nginx service: while the
# packages are installed, a policy-rc.d that refuses every service start is put
# in place when the machine has none (and removed again afterwards).
set -euo pipefail

PACKAGES=(wrk nginx-light python3)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

POLICY=/usr/sbin/policy-rc.d
ours=""
if [ ! -e "$POLICY" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$POLICY" >/dev/null
  $SUDO chmod 755 "$POLICY"
  ours=1
fi
remove_policy() { if [ -n "$ours" ]; then $SUDO rm -f "$POLICY"; fi; }
trap remove_policy EXIT

echo "bench setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
