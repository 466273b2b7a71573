#!/usr/bin/env bash
# Sets up, builds (a warning in src/ is an error) and runs every test (the tests
# start their own MariaDB server).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
PORTAL_WARNINGS_AS_ERRORS=ON bash scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
cd "$BUILD_DIR"
ctest --output-on-failure -j "${JOBS:-$(nproc)}" --timeout 300
