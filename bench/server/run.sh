#!/usr/bin/env bash
# Benchmarks of the client HTTP service, side by side with nginx on loopback:
#   1. one cached 1 GiB package from "/file/" against nginx with sendfile
#      (median of 5 runs each, alternating);
#   2. 100 concurrent endpoints each fetching a cached 20 MiB package through
#      "/download/" then "/file/", against nginx proxy_cache serving the same
#      cached object in one request (median of 3);
#   3. "/download/" cache hits with 10,000 stored packages over 64 keep-alive
#      connections: requests per second and latency percentiles, with the
#      per-request SQLite client statistics and with a store that does nothing;
#   4. 1,000 idle keep-alive connections: the server's memory per connection
#      and "/health" latency while they are open.
# Everything runs on 127.0.0.1 and every loop is bounded. Installs nginx from
# Debian when it is missing. Usage: bench/server/run.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD=${1:-${BUILD_DIR:-$ROOT/build-server}}
JOBS=${JOBS:-2}
SECTIONS=${SECTIONS:-"1 2 3 4"}  # which of the four to run
want() { [[ " $SECTIONS " == *" $1 "* ]]; }

if ! command -v nginx >/dev/null 2>&1 && [ ! -x /usr/sbin/nginx ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends nginx-light >/dev/null
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j"$JOBS" --target gw_server_bench_server gw_server_loadgen >/dev/null
SERVER="$BUILD/bench/server/gw_server_bench_server"
LOADGEN="$BUILD/bench/server/gw_server_loadgen"

ulimit -n 8192
WORK=$(mktemp -d /tmp/gw-server-bench-XXXXXX)
GW_PID=""
NGX_STARTED=""
cleanup() {
  if [ -n "$GW_PID" ]; then kill "$GW_PID" 2>/dev/null || true; wait "$GW_PID" 2>/dev/null || true; fi
  if [ -n "$NGX_STARTED" ]; then "$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -s stop 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

GW_PORT=${GW_PORT:-18480}
NGX_FILES=${NGX_FILES:-18481}
NGX_ORIGIN=${NGX_ORIGIN:-18482}
NGX_CACHE=${NGX_CACHE:-18483}
DL="$WORK/gw/downloads"
BIG_SUM=ffffffffffffffffffffffffffffffff
HUGE_DIR="$DL/MD5/eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"

start_gateway() {  # extra arguments go to the server
  "$SERVER" --dir "$WORK/gw" --port "$GW_PORT" --packages 10000 --big-size $((20 << 20)) "$@" >"$WORK/gw.out" 2>&1 &
  GW_PID=$!
  for _ in $(seq 1 600); do
    grep -q '^listening' "$WORK/gw.out" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "gateway did not start"; cat "$WORK/gw.out"; exit 1
}
stop_gateway() {
  kill "$GW_PID"; wait "$GW_PID" || true; GW_PID=""
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
mbps() { sed -n 's/.*MBps=\([0-9.]*\).*/\1/p'; }

echo "== setting up (10,000 packages, a 20 MiB package, a 1 GiB file) in $WORK"
start_gateway
mkdir -p "$HUGE_DIR"
dd if=/dev/zero of="$HUGE_DIR/huge.bin" bs=1M count=1024 status=none
cat "$HUGE_DIR/huge.bin" "$DL/MD5/$BIG_SUM/big.bin" >/dev/null  # into the page cache

mkdir -p "$WORK/nginx/logs" "$WORK/nginx/cache" "$WORK/nginx/tmp"
chmod -R a+rwX "$WORK/nginx"
chmod a+rx "$WORK" "$WORK/gw" "$DL"
USER_LINE=""
if [ "$(id -u)" -eq 0 ]; then USER_LINE="user root;"; fi
cat >"$WORK/nginx/nginx.conf" <<EOF
$USER_LINE
worker_processes auto;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 15;
  default_type application/octet-stream;
  client_body_temp_path $WORK/nginx/tmp/body;
  proxy_temp_path $WORK/nginx/tmp/proxy;
  fastcgi_temp_path $WORK/nginx/tmp/fastcgi;
  uwsgi_temp_path $WORK/nginx/tmp/uwsgi;
  scgi_temp_path $WORK/nginx/tmp/scgi;
  proxy_cache_path $WORK/nginx/cache levels=1:2 keys_zone=pkgs:10m max_size=4g inactive=60m use_temp_path=off;
  server { listen 127.0.0.1:$NGX_FILES; root $DL; }
  server { listen 127.0.0.1:$NGX_ORIGIN; root $DL; }
  server {
    listen 127.0.0.1:$NGX_CACHE;
    location / {
      proxy_pass http://127.0.0.1:$NGX_ORIGIN;
      proxy_cache pkgs;
      proxy_cache_valid 200 60m;
      proxy_http_version 1.1;
      add_header X-Cache \$upstream_cache_status;
    }
  }
}
EOF
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf"
NGX_STARTED=1
sleep 0.5

if want 1; then
echo "== 1. one 1 GiB file, 5 runs each (MB/s)"
: >"$WORK/huge.gw"; : >"$WORK/huge.ngx"
for i in 1 2 3 4 5; do
  "$LOADGEN" fetch --port "$GW_PORT" --path "/file$HUGE_DIR/huge.bin" | mbps >>"$WORK/huge.gw"
  "$LOADGEN" fetch --port "$NGX_FILES" --path "/MD5/eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee/huge.bin" | mbps >>"$WORK/huge.ngx"
done
echo "gateway runs: $(tr '\n' ' ' <"$WORK/huge.gw")"
echo "nginx runs:   $(tr '\n' ' ' <"$WORK/huge.ngx")"
HUGE_GW=$(median <"$WORK/huge.gw"); HUGE_NGX=$(median <"$WORK/huge.ngx")
echo "median: gateway $HUGE_GW MB/s, nginx $HUGE_NGX MB/s, ratio $(awk "BEGIN{printf \"%.2f\", $HUGE_GW/$HUGE_NGX}")"

fi

if want 2; then
echo "== 2. 100 endpoints, one cached 20 MiB package each, 3 runs each (aggregate MB/s)"
"$LOADGEN" fetch --port "$NGX_CACHE" --path "/MD5/$BIG_SUM/big.bin" >/dev/null  # fills the cache
sleep 0.5
: >"$WORK/c.gw"; : >"$WORK/c.ngx"
for i in 1 2 3; do
  "$LOADGEN" download-file --port "$GW_PORT" --conns 100 --url "http://127.0.0.1:9/pkgs/big.bin" --sum "$BIG_SUM" \
    | mbps >>"$WORK/c.gw"
  "$LOADGEN" fetch --port "$NGX_CACHE" --conns 100 --path "/MD5/$BIG_SUM/big.bin" | mbps >>"$WORK/c.ngx"
done
echo "gateway runs: $(tr '\n' ' ' <"$WORK/c.gw")"
echo "nginx proxy_cache runs: $(tr '\n' ' ' <"$WORK/c.ngx")"
C_GW=$(median <"$WORK/c.gw"); C_NGX=$(median <"$WORK/c.ngx")
echo "median: gateway $C_GW MB/s, nginx proxy_cache $C_NGX MB/s, ratio $(awk "BEGIN{printf \"%.2f\", $C_GW/$C_NGX}")"

fi

if want 3; then
echo "== 3. /download/ hits, 10,000 packages, 64 keep-alive connections, 10 s"
echo "with the SQLite client statistics (two store operations per request):"
"$LOADGEN" hits --port "$GW_PORT" --conns 64 --seconds 10 --packages 10000
stop_gateway
start_gateway --no-stats
echo "with a statistics store that does nothing:"
"$LOADGEN" hits --port "$GW_PORT" --conns 64 --seconds 10 --packages 10000
fi

if want 4; then
echo "== 4. 1,000 idle keep-alive connections"
"$LOADGEN" idle --port "$GW_PORT" --pid "$GW_PID" --conns 1000 --samples 200
fi
stop_gateway
