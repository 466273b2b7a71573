#!/usr/bin/env bash
# Builds the server and the tests with AddressSanitizer and
# UndefinedBehaviorSanitizer (g++, Debug) into build-sanitize/ (or $BUILD_DIR)
# and runs every test there, or those whose names match $1 (a ctest regular
# expression). Leak reports are off: the process keeps a few records on purpose
# until it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-sanitize}
JOBS=${JOBS:-$(nproc)}
flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"
cd "$BUILD_DIR"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
if [ $# -gt 0 ]; then
  ctest --output-on-failure -j "$JOBS" --timeout 600 -R "$1|mariadb_start|mariadb_stop"
else
  ctest --output-on-failure -j "$JOBS" --timeout 600
fi
