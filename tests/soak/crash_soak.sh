#!/usr/bin/env bash
# The crash soak (not part of the default test run): builds the gateway, the
# development agent and the soak binary, and runs it.
#   bash tests/soak/crash_soak.sh [build dir]      GW_SOAK_CYCLES=200 by default
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR="${1:-build}"
cmake --build "$BUILD_DIR" -j"${JOBS:-4}" --target crash_soak_test
"$BUILD_DIR/tests/crash_soak_test" --gtest_brief=1
