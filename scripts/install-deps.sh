#!/usr/bin/env bash
# Installs the Debian packages the gateway builds and tests against. Idempotent.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev
  libsqlite3-dev nlohmann-json3-dev libcli11-dev zlib1g-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  sqlite3 curl
  # real peers for the end-to-end tests and benchmarks
  nginx-light prometheus wget wrk squid util-linux iproute2
  # the status page in a real browser
  chromium
  # the lock-annotation check (-Wthread-safety): a clang whose C++23 mode has
  # libstdc++'s std::expected (Debian's default clang 14 does not)
  clang-19
  # the libFuzzer targets under fuzz/ (the fuzzer's runtime for clang 19)
  libclang-rt-19-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
