#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR), with ccache.
# PORTAL_WARNINGS_AS_ERRORS=ON makes a warning in src/ or tests/ fail the build.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo}
JOBS=${JOBS:-$(nproc)}
WERROR=${PORTAL_WARNINGS_AS_ERRORS:-OFF}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DPORTAL_WARNINGS_AS_ERRORS="$WERROR" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"
