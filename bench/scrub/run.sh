#!/usr/bin/env bash
# The background scrub's read rate and its effect on "/file/" throughput, side
# by side with nginx serving the same stored files on loopback:
#   1. packages are fetched through the gateway from an nginx origin;
#   2. "/file/" and nginx (sendfile) throughput with wrk, scrub off;
#   3. the gateway restarted with the scrub on (scrubMaxMBPerSecond, default
#      50): the scrub's read rate (bytes the process read from disk, from
#      /proc/<pid>/io, over the pass) and "/file/" / nginx throughput while it
#      runs.
# Usage: bench/scrub/run.sh [build-dir]. PACKAGES (8) x SIZE_MB (64) sets the
# stored data; RATE the scrub limit in MB/s; SECONDS_EACH the wrk runs.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD=${1:-${BUILD_DIR:-$ROOT/build}}
PACKAGES=${PACKAGES:-8}
SIZE_MB=${SIZE_MB:-64}
RATE=${RATE:-50}
SECONDS_EACH=${SECONDS_EACH:-4}
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
command -v wrk >/dev/null || { echo "wrk is missing (scripts/install-deps.sh installs it)"; exit 1; }

cmake --build "$BUILD" -j"${JOBS:-2}" --target tarnavel-gateway-plugin gateway-agent >/dev/null
GATEWAY="$BUILD/tarnavel-gateway-plugin"
AGENT="$BUILD/tools/gateway-agent"

WORK=$(mktemp -d /tmp/gw-scrub-bench-XXXXXX)
AGENT_PID="" GW_PID="" NGX_STARTED=""
cleanup() {
  if [ -n "$GW_PID" ]; then kill -INT "$GW_PID" 2>/dev/null || true; wait "$GW_PID" 2>/dev/null || true; fi
  if [ -n "$AGENT_PID" ]; then kill "$AGENT_PID" 2>/dev/null || true; wait "$AGENT_PID" 2>/dev/null || true; fi
  if [ -n "$NGX_STARTED" ]; then "$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -s stop 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

GW_PORT=${GW_PORT:-18580}
NGX_ORIGIN=${NGX_ORIGIN:-18581}
NGX_FILES=${NGX_FILES:-18582}
mkdir -p "$WORK/origin" "$WORK/work" "$WORK/db" "$WORK/download" "$WORK/nginx/logs" "$WORK/nginx/tmp"
chmod -R a+rwX "$WORK"
echo "== $PACKAGES packages of $SIZE_MB MiB in $WORK"
for i in $(seq 1 "$PACKAGES"); do
  head -c $((SIZE_MB << 20)) /dev/urandom >"$WORK/origin/p$i.bin"
done
USER_LINE=""
if [ "$(id -u)" -eq 0 ]; then USER_LINE="user root;"; fi
cat >"$WORK/nginx/nginx.conf" <<NGX
$USER_LINE
worker_processes 1;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $WORK/nginx/tmp/body;
  proxy_temp_path $WORK/nginx/tmp/proxy;
  fastcgi_temp_path $WORK/nginx/tmp/fastcgi;
  uwsgi_temp_path $WORK/nginx/tmp/uwsgi;
  scgi_temp_path $WORK/nginx/tmp/scgi;
  server { listen 127.0.0.1:$NGX_ORIGIN; root $WORK/origin; }
  server { listen 127.0.0.1:$NGX_FILES; root $WORK/download; }
}
NGX
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf"
NGX_STARTED=1

start_gateway() {  # $1: scrubIntervalInHours
  cat >"$WORK/work/cfg.json" <<CFG
{"pluginPath": {"shutdown": "/shutdown", "reloadConfig": "/reloadConfig", "statistics": "/statistics", "purging": "/purging"},
 "agentPath": {"data": "/data"}, "brokerPath": {"brokerErrorsPath": "e", "brokerStatisticsPath": "s"},
 "logLevel": "WARN", "downloadPath": "$WORK/download", "hostname": "127.0.0.1", "port": $GW_PORT,
 "downloadRetry": 2, "downloadRetryDelayInSeconds": 1, "maxConcurrentRequests": 100000,
 "oldDownloadsToKeepInDays": "40", "maxAllowedSizeInMB": "100000", "dBSyncTimeInSeconds": 5,
 "DefaultChecksumAlgo": "SHA256", "scrubIntervalInHours": $1, "scrubMaxMBPerSecond": $RATE}
CFG
  (cd "$WORK/work" && exec "$GATEWAY" cfg.json gw.log cmd.sock errors.sock logger.sock >gw-out.txt 2>&1) &
  GW_PID=$!
  for _ in $(seq 1 200); do
    curl -sf "http://127.0.0.1:$GW_PORT/health" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "gateway did not start"; exit 1
}
stop_gateway() { kill -INT "$GW_PID"; wait "$GW_PID" || true; GW_PID=""; }
metric() { curl -s "http://127.0.0.1:$GW_PORT/metrics" | awk -v k="$1" '$1 == k {print $2}'; }
wrk_mbps() {  # MB/s of wrk against $1
  wrk -t1 -c2 -d"${SECONDS_EACH}s" "$1" | awk '/Transfer\/sec/ {v=$2; u=substr(v, length(v)-1); n=substr(v, 1, length(v)-2);
    if (u == "GB") n *= 1024; else if (u == "KB") n /= 1024; printf "%.0f\n", n}'
}

(cd "$WORK/work" && exec "$AGENT" listen --logger logger.sock --errors errors.sock --log-out agent-log.txt 2>agent-err.txt) &
AGENT_PID=$!
for _ in $(seq 1 100); do grep -q ready "$WORK/work/agent-err.txt" 2>/dev/null && break; sleep 0.05; done

echo "== 1. fetching the packages through the gateway"
start_gateway 0
declare -a FILES
for i in $(seq 1 "$PACKAGES"); do
  sum=$(sha256sum "$WORK/origin/p$i.bin" | cut -c1-64)
  H=(-H "url: http://127.0.0.1:$NGX_ORIGIN/p$i.bin" -H "checksumType: SHA256" -H "checksumValue: $sum"
     -H "endpointID: bench" -H "hostName: bench")
  for _ in $(seq 1 600); do
    code=$(curl -s -o /dev/null -w '%{http_code}' "${H[@]}" "http://127.0.0.1:$GW_PORT/download/")
    [ "$code" = 302 ] && break
    sleep 0.1
  done
  [ "$code" = 302 ] || { echo "package $i was not stored"; exit 1; }
  FILES+=("SHA256/$sum/p$i.bin")
done
FILE=${FILES[0]}
cat "$WORK/download/$FILE" >/dev/null

echo "== 2. /file/ with the scrub off ($SECONDS_EACH s each, MB/s)"
GW_OFF=$(wrk_mbps "http://127.0.0.1:$GW_PORT/file$WORK/download/$FILE")
NGX_OFF=$(wrk_mbps "http://127.0.0.1:$NGX_FILES/$FILE")
echo "gateway $GW_OFF   nginx $NGX_OFF   ratio $(awk -v a="$GW_OFF" -v b="$NGX_OFF" 'BEGIN {printf "%.2f", a / b}')"
stop_gateway

echo "== 3. the scrub at up to $RATE MB/s"
start_gateway 1
# Bytes the process read from disk, sampled every 0.2 s (reads past the page
# cache are the scrub's: the served file is cached).
( while kill -0 "$GW_PID" 2>/dev/null; do
    echo "$(date +%s.%N) $(awk '/^read_bytes/ {print $2}' "/proc/$GW_PID/io" 2>/dev/null)"
    sleep 0.2
  done ) >"$WORK/io.txt" &
SAMPLER=$!
GW_ON=$(wrk_mbps "http://127.0.0.1:$GW_PORT/file$WORK/download/$FILE")
NGX_ON=$(wrk_mbps "http://127.0.0.1:$NGX_FILES/$FILE")
CHECKED=$(metric gateway_scrub_checked_total)
for _ in $(seq 1 1200); do
  [ "$(metric gateway_scrub_checked_total)" -ge "$PACKAGES" ] 2>/dev/null && break
  sleep 0.1
done
sleep 0.5
kill "$SAMPLER" 2>/dev/null || true; wait "$SAMPLER" 2>/dev/null || true
echo "while scrubbing: gateway $GW_ON   nginx $NGX_ON   ratio $(awk -v a="$GW_ON" -v b="$NGX_ON" 'BEGIN {printf "%.2f", a / b}')"
echo "gateway /file/ with the scrub running: $(awk -v a="$GW_ON" -v b="$GW_OFF" 'BEGIN {printf "%.2f", a / b}') of its rate without;" \
     "nginx $(awk -v a="$NGX_ON" -v b="$NGX_OFF" 'BEGIN {printf "%.2f", a / b}') of its rate without"
# The pass: from the first sample that grew to the first that reached the end.
awk -v checked="$CHECKED" -v total="$PACKAGES" '
  NF == 2 { t[NR] = $1; b[NR] = $2; n = NR }
  END {
    for (i = 2; i <= n; i++) if (b[i] > b[1]) { s = i - 1; break }
    for (i = n; i > 1; i--) if (b[i - 1] < b[n]) { e = i; break }
    if (!s || !e) { print "scrub read nothing from disk"; exit }
    printf "scrub read %.0f MiB in %.1f s: %.1f MB/s (%d of %d packages checked during the wrk runs)\n",
      (b[e] - b[s]) / 1048576, t[e] - t[s], (b[e] - b[s]) / 1048576 / (t[e] - t[s]), checked, total
  }' "$WORK/io.txt"
echo "scrub_checked_total $(metric gateway_scrub_checked_total), scrub_corrupt_total $(metric gateway_scrub_corrupt_total) (0 expected)"
