#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz/ with clang, AddressSanitizer,
# UndefinedBehaviorSanitizer and libFuzzer (in build-fuzz/) and runs each for
# the given number of seconds. An input that fails a target (a crash, a leak,
# undefined behaviour, a hang, a failed FUZZ_CHECK) is kept under
# tests/fuzz/corpus/<target>/, where the unit tests replay it on every run.
#
#   bash scripts/fuzz.sh                 # every target, 60 s each
#   bash scripts/fuzz.sh 600 json xml    # these targets, 10 minutes each
#
# Environment: FUZZ_JOBS targets at once (default 1), JOBS build jobs (default
# all cores), FUZZ_BUILD_DIR (default build-fuzz). What the fuzzer learns (its
# working corpus) stays in the build directory and is reused by the next run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
[ $# -gt 0 ] && shift
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
  echo "usage: scripts/fuzz.sh [seconds-per-target] [target...]" >&2
  exit 2
fi
build=${FUZZ_BUILD_DIR:-build-fuzz}
jobs=${FUZZ_JOBS:-1}

bash scripts/setup.sh

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in tests/fuzz/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
for t in "${targets[@]}"; do
  if [ ! -f "tests/fuzz/$t.cpp" ]; then
    echo "fuzz: no target $t (tests/fuzz/$t.cpp)" >&2
    exit 2
  fi
done

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DFUZZ=ON >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build/fuzz-logs"

# Runs one target; keeps what it found; prints one summary line.
run_target() {
  local t=$1
  local work="$build/fuzz-corpus/$t" artifacts="$build/fuzz-artifacts/$t/" log="$build/fuzz-logs/$t.log"
  mkdir -p "$work" "$artifacts" "tests/fuzz/corpus/$t"
  local dict=()
  [ -f "tests/fuzz/dicts/$t.dict" ] && dict=(-dict="tests/fuzz/dicts/$t.dict")
  local inputs=("$work")
  [ -d "tests/fuzz/seeds/$t" ] && inputs+=("tests/fuzz/seeds/$t")
  [ -n "$(ls -A "tests/fuzz/corpus/$t")" ] && inputs+=("tests/fuzz/corpus/$t")
  local status=0
  "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts" "${dict[@]}" "${inputs[@]}" >"$log" 2>&1 || status=$?
  local found=0
  for f in "$artifacts"*; do
    [ -f "$f" ] || continue
    mv "$f" "tests/fuzz/corpus/$t/"
    found=$((found + 1))
  done
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ "$status" -eq 0 ] && [ "$found" -eq 0 ]; then
    printf '%-18s %12s runs   no finding\n' "$t" "${runs:-?}"
  else
    printf '%-18s %12s runs   FAILED (exit %s): %s input(s) kept in tests/fuzz/corpus/%s/, log %s\n' \
      "$t" "${runs:-?}" "$status" "$found" "$t" "$log"
    return 1
  fi
}

failed=0
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_target "$t" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
