#!/usr/bin/env bash
# Configures the build folder ($1, default build) the one way the test and run
# scripts share: optimised, with line tables (stack traces name files and
# lines), warnings as errors, benchmarks left out unless GW_BENCHMARKS=ON.
# Uses ccache when it is installed. Sourced or run; extra arguments go to cmake.
set -euo pipefail
BUILD_DIR="${1:-build}"
shift || true
LAUNCHER=()
if command -v ccache >/dev/null 2>&1; then LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -g1 -DNDEBUG" \
  -DGW_WERROR=ON -DGW_BENCHMARKS="${GW_BENCHMARKS:-OFF}" "${LAUNCHER[@]}" "$@" >/dev/null
