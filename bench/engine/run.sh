#!/usr/bin/env bash
# Download-engine benchmark. Prints figures; not run by ctest.
#
#   bench/engine/run.sh            (SIZE_MIB=1024 RUNS=3 BUILD_DIR=build-engine by default)
#
# 1. Checksum validation of the file through the gateway's checksum services
#    versus sha256sum / md5sum (page cache warm for all).
# 2. Download of the file from the loopback test server: `curl -o` versus one
#    gateway Download (with SHA256 / MD5 validation, and without), same URL,
#    same run; peak resident memory growth of the gateway's downloader.
# Best of RUNS for each figure. Every file it makes is removed on exit.
set -euo pipefail
cd "$(dirname "$0")/../.."

SIZE_MIB="${SIZE_MIB:-1024}"
RUNS="${RUNS:-3}"
BUILD_DIR="${BUILD_DIR:-build-engine}"

cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j2 --target gw_engine_bench >/dev/null
BIN="$BUILD_DIR/bench/engine/gw_engine_bench"

WORK="$(mktemp -d /tmp/gw_engine_bench.XXXXXX)"
cleanup() {
  exec 9>&- 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

now() { date +%s.%N; }
best() { sort -g | head -1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mibs() { awk -v s="$1" -v m="$SIZE_MIB" 'BEGIN { printf "%.0f", m / s }'; }

echo "making a ${SIZE_MIB} MiB file..."
head -c "$((SIZE_MIB * 1024 * 1024))" /dev/urandom >"$WORK/src.bin"
SHA256="$(sha256sum "$WORK/src.bin" | cut -d' ' -f1)"
MD5="$(md5sum "$WORK/src.bin" | cut -d' ' -f1)"

echo
echo "== checksum validation, ${SIZE_MIB} MiB (seconds, best of $RUNS; throughput ratio gateway/tool) =="
for algo in sha256 md5; do
  sum="$SHA256"; tool=sha256sum; type=SHA256
  if [ "$algo" = md5 ]; then sum="$MD5"; tool=md5sum; type=MD5; fi
  tool_t="$(for _ in $(seq "$RUNS"); do s=$(now); "$tool" "$WORK/src.bin" >/dev/null; e=$(now); awk -v s="$s" -v e="$e" 'BEGIN{print e-s}'; done | best)"
  ours_t="$(for _ in $(seq "$RUNS"); do "$BIN" validate "$WORK/src.bin" "$type" "$sum" | sed 's/seconds=//'; done | best)"
  printf "%-7s %-10s %6.2f s (%s MiB/s)   gateway %6.2f s (%s MiB/s)   ratio %s\n" \
    "$type" "$tool" "$tool_t" "$(mibs "$tool_t")" "$ours_t" "$(mibs "$ours_t")" "$(ratio "$tool_t" "$ours_t")"
done

echo
echo "== download from the loopback test server, ${SIZE_MIB} MiB (best of $RUNS) =="
mkfifo "$WORK/ctl"
"$BIN" serve "$WORK/src.bin" <"$WORK/ctl" >"$WORK/url" &
exec 9>"$WORK/ctl"
for _ in $(seq 50); do [ -s "$WORK/url" ] && break; sleep 0.1; done
URL="$(cat "$WORK/url")"

curl_t="$(for _ in $(seq "$RUNS"); do s=$(now); curl -s -o "$WORK/curl.out" "$URL"; e=$(now); rm -f "$WORK/curl.out"; awk -v s="$s" -v e="$e" 'BEGIN{print e-s}'; done | best)"
printf "curl -o                          %6.2f s (%s MiB/s)\n" "$curl_t" "$(mibs "$curl_t")"
for variant in "SHA256 $SHA256" "MD5 $MD5" "NONE -"; do
  set -- $variant
  type="$1"; sum="$2"; [ "$sum" = - ] && sum=""
  lines="$(for _ in $(seq "$RUNS"); do "$BIN" download "$URL" "$WORK/out" "$type" "$sum"; rm -rf "$WORK/out"; done)"
  t="$(echo "$lines" | sed 's/.*seconds=\([0-9.]*\).*/\1/' | best)"
  rss="$(echo "$lines" | sed 's/.*rss_growth_mib=\([0-9.]*\).*/\1/' | sort -g | tail -1)"
  printf "gateway Download, %-6s check   %6.2f s (%s MiB/s)   ratio to curl %s   peak RSS growth %s MiB\n" \
    "$type" "$t" "$(mibs "$t")" "$(ratio "$curl_t" "$t")" "$rss"
done
echo
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) (the machine is shared; figures vary with load)"
