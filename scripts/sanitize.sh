#!/usr/bin/env bash
# Runs the tests under sanitizers, by hand (not in CI).
#
#   bash scripts/sanitize.sh [REGEX]           AddressSanitizer and UndefinedBehaviorSanitizer
#   bash scripts/sanitize.sh --thread [REGEX]  ThreadSanitizer
#
# $TEST_DB_PORT, when set, is the port of the tests' MariaDB server.
#
# The first builds the server and the tests with g++ (Debug) into
# build-sanitize/ (or $BUILD_DIR) and runs every test there, or those whose
# names match REGEX (a ctest regular expression). Leak reports are off: the
# process keeps a few records on purpose until it ends. A frame used after its
# function returned is reported too (detect_stack_use_after_return), the
# fibers' frames included.
#
# --thread builds with clang and -fsanitize=thread into build-tsan/ (or
# $BUILD_DIR) and runs the tests of the loops, workers, fibers, HTTP server and
# client, hold file, key locks, the mutex held across I/O, QIWI family and
# graceful stop (or those REGEX
# names). Every sanitized process (the test programs and the servers they
# start) writes its reports under build-tsan/tsan-reports/; the run fails when
# one was written, even if every test passed.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=address
if [ "${1:-}" = "--thread" ]; then
  mode=thread
  shift
fi
JOBS=${JOBS:-$(nproc)}

if [ "$mode" = thread ]; then
  BUILD_DIR=${BUILD_DIR:-build-tsan}
  if ! command -v clang++ >/dev/null; then bash scripts/setup.sh; fi
  flags="-fsanitize=thread -fno-omit-frame-pointer"
  CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" ${TEST_DB_PORT:+-DTEST_DB_PORT=$TEST_DB_PORT} >/dev/null
  cmake --build "$BUILD_DIR" -j "$JOBS"
  cd "$BUILD_DIR"
  reports="$PWD/tsan-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  export TSAN_OPTIONS=${TSAN_OPTIONS:-"log_path=$reports/report second_deadlock_stack=1 history_size=4"}
  regex=${1:-"^(Fiber|WorkerPool|KeyLocks|OsmpKeyLock|IoMutex|Channel|BlockingGuard|HoldFile|Money|HttpServer|HttpsServer|HttpClient|HttpClientTls|HttpLimits|MainServer|WebSocket[A-Za-z]*|SendQueue|PortalProcess|AgentChecksOnLoop|OsmpQiwi|OsmpQiwiV2|OsmpUniversalQiwi|OsmpServer|InstanceLock)\\."}
  # A test that bounds the server's memory measures the sanitizer's shadow
  # memory as well: left out unless named.
  exclude=()
  if [ $# -eq 0 ]; then exclude=(-E "MemoryStaysBounded"); fi
  status=0
  ctest --output-on-failure -j "$JOBS" --timeout 900 -R "$regex|mariadb_start|mariadb_stop" "${exclude[@]}" || status=$?
  if compgen -G "$reports/report*" >/dev/null; then
    echo "ThreadSanitizer reports:"
    ls "$reports"
    exit 1
  fi
  exit "$status"
fi

BUILD_DIR=${BUILD_DIR:-build-sanitize}
flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" ${TEST_DB_PORT:+-DTEST_DB_PORT=$TEST_DB_PORT} >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"
cd "$BUILD_DIR"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
if [ $# -gt 0 ]; then
  ctest --output-on-failure -j "$JOBS" --timeout 600 -R "$1|mariadb_start|mariadb_stop"
else
  ctest --output-on-failure -j "$JOBS" --timeout 600
fi
