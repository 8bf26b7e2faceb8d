#!/usr/bin/env bash
# Installs dependencies if missing, configures, builds with warnings as errors
# and runs every test with ctest. With CI set, also builds and runs the tests
# under AddressSanitizer + UndefinedBehaviorSanitizer, and the tests of the
# concurrent modules (ctest label "tsan") under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# All cores unless JOBS says otherwise.
JOBS="${JOBS:-$(nproc)}"
BUILD_DIR="${BUILD_DIR:-build}"

bash scripts/configure.sh "$BUILD_DIR"
cmake --build "$BUILD_DIR" -j"$JOBS"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$JOBS"

if [ -n "${CI:-}" ]; then
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DGW_WERROR=ON -DGW_SANITIZE=ON -DGW_BENCHMARKS=OFF >/dev/null
  cmake --build build-asan -j"$JOBS"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j"$JOBS"

  # ThreadSanitizer: only the tests labelled "tsan" and what they need.
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGW_WERROR=ON -DGW_TSAN=ON -DGW_BENCHMARKS=OFF >/dev/null
  mapfile -t TSAN_TARGETS < <(ctest --test-dir build-tsan -N -L tsan | sed -n 's/^ *Test *#[0-9]*: //p')
  cmake --build build-tsan -j"$JOBS" --target "${TSAN_TARGETS[@]}"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build-tsan --output-on-failure -j"$JOBS" -L tsan
fi

# Lock annotations: the modules listed in GW_THREAD_SAFETY_TARGETS, compiled by
# clang with -Wthread-safety -Werror; the base tests among them run too.
if [ -n "${CI:-}" ]; then
  cmake -S . -B build-tsa -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-19 -DGW_WERROR=ON \
    -DGW_THREAD_SAFETY=ON -DGW_BENCHMARKS=OFF >/dev/null
  cmake --build build-tsa -j"$JOBS" --target gw_thread_safety_check
  ctest --test-dir build-tsa --output-on-failure -j"$JOBS" -R '^base_(concurrency|task_group)_test$'
fi

# Fuzzing: the libFuzzer targets under fuzz/ (clang, ASan + UBSan), each run
# from its seed corpus for a bounded time; a crash fails the run.
if [ -n "${CI:-}" ]; then
  FUZZ_SECONDS="${FUZZ_SECONDS:-20}"
  cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-19 -DGW_FUZZ=ON \
    -DGW_WERROR=OFF >/dev/null
  cmake --build build-fuzz -j"$JOBS" --target fuzz_all
  for corpus in fuzz/corpus/*/; do
    target="$(basename "$corpus")"
    work="$(mktemp -d)"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "build-fuzz/fuzz/$target" -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 -max_len=8192 \
      -artifact_prefix="$work/" "$work" "$corpus"
    rm -rf "$work"
  done
fi
