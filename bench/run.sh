#!/usr/bin/env bash
# The gateway side by side with nginx, in one run, on loopback:
#
#   hits      "/download/" cache hits (302) vs nginx proxy_cache hits of the same
#             1 KiB objects: wrk -t2 -c64, 10,000 stored packages, gateway at
#             log level ERROR, nginx with access log off
#   info      the same hits with the gateway at log level INFO, nginx with its
#             access log on (combined, buffer=64k flush=1s)
#   file      one 1 GiB stored file from "/file/" vs nginx sendfile
#   conc      100 endpoints at once, each "/download/" then "/file/" of a stored
#             20 MiB package, vs 100 GETs of the object from nginx proxy_cache;
#             once per thread count (the gateway's "ioThreads" against nginx's
#             worker_processes, "all" being the gateway's default, one per
#             core it may use, and "auto", or as many when the run is pinned
#             to fewer cores than the machine has), with the CPU seconds per GB served of both sides (utime + stime from
#             /proc/<pid>/stat over the rounds, nginx's master and workers)
#   herd      200 endpoints at once for a new 100 MiB package (polling
#             "/download/" until redirected, then "/file/") vs 200 GETs through
#             nginx proxy_cache with proxy_cache_lock; upstream GETs counted
#   poll      (not in the default run, about a minute: SECTIONS=poll) 10,000
#             endpoints, each on a keep-alive connection of its own from 100
#             loopback addresses, ask "/download/" for one new 1 GiB package
#             every 2 s (the origin sends it at 100 MB/s) until redirected,
#             while "/health" is timed on another connection
#   memory    resident memory of the idle gateway (10,000 packages loaded), and
#             what 10,000 idle keep-alive connections add
#   startup   a start with 100,000 stored packages until "/health" answers, and
#             the resident memory per package then (the rows are copies of the
#             gateway's own, their files hard links to one stored file)
#
# The real gateway binary runs with the development agent and a configuration
# file, in a temporary working directory; its packages come from an nginx
# origin through the gateway's own downloads. Every comparison alternates the
# two sides round by round and prints medians and the ratio gateway/nginx.
#
# Usage: bench/run.sh [build-dir]     (default: build; configured and built
#        with the two targets it needs when missing; a relative folder is taken
#        from where the script is started)
# Environment: ROUNDS (3), SECONDS_PER_ROUND (10),
#   FILE_ROUNDS (15), HERD_ROUNDS (3), STARTUP_PACKAGES (100000), SECTIONS ("memory hits file conc herd idle info startup"),
#   STARTUP_HITS (unset; set: the hits once more after the startup section,
#   with its packages loaded),
#   CONC_THREADS ("2 all": the thread counts of conc, from 1 2 4 all; counts
#   above the cores are skipped), POLL_CONNS (10000), POLL_MB (1024),
#   GATEWAY / AGENT (binaries to use instead of the build's), JOBS (build
#   jobs; all cores).
set -euo pipefail
# Folders and binaries given relative to where the script was started, made
# absolute before anything changes the working directory.
abspath() { realpath -m -- "$1"; }
BUILD_ARG=${1:-${BUILD_DIR:-}}
[ -z "$BUILD_ARG" ] || BUILD_ARG=$(abspath "$BUILD_ARG")
[ -z "${GATEWAY:-}" ] || GATEWAY=$(abspath "$GATEWAY")
[ -z "${AGENT:-}" ] || AGENT=$(abspath "$AGENT")
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${BUILD_ARG:-$ROOT/build}
ROUNDS=${ROUNDS:-3}
SECS=${SECONDS_PER_ROUND:-10}
FILE_ROUNDS=${FILE_ROUNDS:-15}
HERD_ROUNDS=${HERD_ROUNDS:-3}
STARTUP_PACKAGES=${STARTUP_PACKAGES:-100000}
SECTIONS=${SECTIONS:-"memory hits file conc herd idle info startup"}
CONC_THREADS=${CONC_THREADS:-"2 all"}
POLL_CONNS=${POLL_CONNS:-10000}
POLL_MB=${POLL_MB:-1024}
want() { [[ " $SECTIONS " == *" $1 "* ]]; }

for tool in nginx wrk python3 g++ curl setsid; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || { echo "bench: $tool is missing" >&2; exit 1; }
done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

if [ -z "${GATEWAY:-}" ] || [ -z "${AGENT:-}" ]; then
  [ -f "$BUILD/CMakeCache.txt" ] || bash scripts/configure.sh "$BUILD"
  cmake --build "$BUILD" -j"${JOBS:-$(nproc)}" --target tarnavel-gateway-plugin gateway-agent >/dev/null
fi
GATEWAY=${GATEWAY:-$BUILD/tarnavel-gateway-plugin}
AGENT=${AGENT:-$BUILD/tools/gateway-agent}

# 10,000 idle (or polling) connections need about as many descriptors in the
# gateway and in the load generator (separate processes, so 20,000 is plenty).
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
[ "$(ulimit -n)" = unlimited ] || (( $(ulimit -n) >= 12000 )) || echo "bench: open-file limit $(ulimit -n) is below 12,000" >&2
WORK=$(mktemp -d /tmp/gw-bench-XXXXXX)
LOADGEN="$WORK/loadgen"
g++ -O2 -std=c++23 -pthread "$ROOT/bench/server/loadgen.cc" -o "$LOADGEN"

GW_PID=""
AGENT_PID=""
NGX_UP=""
cleanup() {
  stop_gateway
  if [ -n "$AGENT_PID" ]; then kill "$AGENT_PID" 2>/dev/null || true; wait "$AGENT_PID" 2>/dev/null || true; fi
  if [ -n "$NGX_UP" ]; then "$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -s stop 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
GW_PORT=$(free_port); ORIGIN=$(free_port); STATIC=$(free_port); CACHE=$(free_port)
median() { sort -g | awk '{a[NR]=$1} END {if (NR) print a[int((NR+1)/2)]; else print 0}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
field() { tr ' ' '\n' | sed -n "s/^$1=\([0-9.]*\)$/\1/p"; }  # a key=value of a loadgen line
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
# CPU time (user + system, clock ticks) of the processes given; the fields
# after the command name, which may hold spaces, from /proc/<pid>/stat.
CLK_TCK=$(getconf CLK_TCK)
cpu_ticks() {
  local p t=0
  for p in "$@"; do t=$((t + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$p/stat" 2>/dev/null || echo 0))); done
  echo $t
}
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# ---- Packages on the origin -------------------------------------------------
echo "== setting up in $WORK"
mkdir -p "$WORK/origin/pkgs" "$WORK/gw/work" "$WORK/gw/db" "$WORK/gw/download"
python3 - "$WORK" "$ORIGIN" <<'EOF'
import hashlib, sys
work, port = sys.argv[1], sys.argv[2]
with open(f"{work}/hits.list", "w") as lst, open(f"{work}/hits.lua", "w") as lua:
    lua.write("pkgs = {\n")
    for i in range(10000):
        body = (f"package {i} ".encode() * 200)[:1024]
        with open(f"{work}/origin/pkgs/pkg{i}.bin", "wb") as f:
            f.write(body)
        md5 = hashlib.md5(body).hexdigest()
        url = f"http://127.0.0.1:{port}/pkgs/pkg{i}.bin"
        lst.write(f"/pkgs/pkg{i}.bin {url} {md5}\n")
        lua.write(f'{{"{url}","{md5}","/pkgs/pkg{i}.bin"}},\n')
    lua.write("}\n")
EOF
# wrk: every connection walks the 10,000 packages from its own starting point.
cat >>"$WORK/hits.lua" <<'EOF'
local reqs, i, threads = {}, 0, 0
function setup(thread)
  thread:set("id", threads)
  threads = threads + 1
end
function init(args)
  local gateway = args[1] == "gateway"
  for k, p in ipairs(pkgs) do
    if gateway then
      local ep = "ep" .. (k % 1000)
      reqs[k] = wrk.format("GET", "/download/", {url = p[1], checksumType = "MD5", checksumValue = p[2],
                                                  endpointID = ep, hostName = "host-" .. ep})
    else
      reqs[k] = wrk.format("GET", p[3])
    end
  end
  i = (id * 4999) % #reqs
end
function request()
  i = i % #reqs + 1
  return reqs[i]
end
EOF
dd if=/dev/zero of="$WORK/origin/big.bin" bs=1M count=20 status=none
dd if=/dev/zero of="$WORK/origin/huge.bin" bs=1M count=1024 status=none
if want poll; then
  mkdir -p "$WORK/origin/slow"
  { echo poll; head -c $((POLL_MB << 20)) /dev/zero; } >"$WORK/origin/slow/poll.bin"
fi
for r in $(seq 1 "$HERD_ROUNDS"); do
  for side in gw ngx; do
    { printf 'herd %s %s\n' "$side" "$r"; head -c $((100 << 20)) /dev/zero; } >"$WORK/origin/herd-$side-$r.bin"
  done
done
md5of() { md5sum "$1" | cut -d' ' -f1; }
BIG_SUM=$(md5of "$WORK/origin/big.bin")
HUGE_SUM=$(md5of "$WORK/origin/huge.bin")
{
  echo "/big.bin http://127.0.0.1:$ORIGIN/big.bin $BIG_SUM"
  echo "/huge.bin http://127.0.0.1:$ORIGIN/huge.bin $HUGE_SUM"
} >"$WORK/files.list"

# ---- nginx: origin (access log of GETs), static sendfile, proxy_cache -------
mkdir -p "$WORK/nginx/logs" "$WORK/nginx/cache" "$WORK/nginx/tmp"
chmod -R a+rwX "$WORK/nginx"; chmod a+rx "$WORK" "$WORK/origin" "$WORK/origin/pkgs"
USER_LINE=""; [ "$(id -u)" -eq 0 ] && USER_LINE="user root;"
cat >"$WORK/nginx/nginx.conf" <<EOF
$USER_LINE
worker_processes 2;
worker_rlimit_nofile 20000;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log error;
events { worker_connections 16384; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 60;
  keepalive_requests 100000000;
  default_type application/octet-stream;
  client_body_temp_path $WORK/nginx/tmp/body;
  proxy_temp_path $WORK/nginx/tmp/proxy;
  fastcgi_temp_path $WORK/nginx/tmp/fastcgi;
  uwsgi_temp_path $WORK/nginx/tmp/uwsgi;
  scgi_temp_path $WORK/nginx/tmp/scgi;
  log_format upstream '\$request_method \$uri';
  proxy_cache_path $WORK/nginx/cache levels=1:2 keys_zone=pkgs:20m max_size=8g inactive=600m use_temp_path=off;
  server {
    listen 127.0.0.1:$ORIGIN; root $WORK/origin; access_log $WORK/nginx/logs/origin.log upstream;
    location /slow/ { limit_rate 100m; }
  }
  server { listen 127.0.0.1:$STATIC; root $WORK/origin; }
  server {
    listen 127.0.0.1:$CACHE;
    access_log off;  # the cache's access log
    location / {
      proxy_pass http://127.0.0.1:$ORIGIN;
      proxy_http_version 1.1;
      proxy_cache pkgs;
      proxy_cache_valid 200 600m;
      proxy_cache_lock on;
      proxy_cache_lock_timeout 600s;
      proxy_cache_lock_age 600s;
    }
  }
}
EOF
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf"
NGX_UP=1
for _ in $(seq 1 100); do curl -sf "http://127.0.0.1:$STATIC/big.bin" -o /dev/null && break; sleep 0.1; done
ngx_rss_kib() {
  local master t=0; master=$(cat "$WORK/nginx/nginx.pid")
  for p in "$master" $(pgrep -P "$master"); do t=$((t + $(rss_kib "$p"))); done
  echo $t
}
ngx_pids() { local master; master=$(cat "$WORK/nginx/nginx.pid"); echo "$master" $(pgrep -P "$master"); }
# Reloads nginx with $1 worker processes (a count or auto) and waits until
# exactly that many serve and the old ones are gone.
ngx_workers() {
  local want=$1 master
  [ "$want" = auto ] && want=$(nproc)
  sed -i "s/^worker_processes .*;/worker_processes $1;/" "$WORK/nginx/nginx.conf"
  "$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -s reload
  master=$(cat "$WORK/nginx/nginx.pid")
  for _ in $(seq 1 300); do
    [ "$(pgrep -P "$master" -f 'worker process$' | wc -l)" = "$want" ] &&
      ! pgrep -P "$master" -f 'shutting down' >/dev/null && return 0
    sleep 0.1
  done
  echo "bench: nginx did not settle on $1 workers" >&2
  exit 1
}

# ---- The gateway --------------------------------------------------------------
write_config() {  # $1: log level, $2: ioThreads (0 or none: the default, one per core)
  local io=""; [ "${2:-0}" -gt 0 ] && io="\"ioThreads\": $2,"
  cat >"$WORK/gw/work/gateway_agent_plugin_cfg.json" <<EOF
{ $io
  "pluginPath": {"shutdown": "/shutdown", "reloadConfig": "/reloadConfig", "statistics": "/statistics", "purging": "/purging"},
  "agentPath": {"data": "/data"},
  "brokerPath": {"brokerErrorsPath": "/broker/errors", "brokerStatisticsPath": "/broker/statistics"},
  "logLevel": "$1",
  "maxLogFileSizeInMB": 200,
  "oldLogFileToKeep": 1,
  "downloadPath": "$WORK/gw/download",
  "hostname": "127.0.0.1",
  "port": $GW_PORT,
  "downloadRetry": 3,
  "downloadRetryDelayInSeconds": 1,
  "maxConcurrentRequests": 100000000,
  "maxConnections": 30000,
  "deniedUpstreamNetworks": [],
  "oldDownloadsToKeepInDays": "40",
  "maxAllowedSizeInMB": "20000",
  "dBSyncTimeInSeconds": 60,
  "primaryHeaders": ["url", "checksumType", "checksumValue", "endpointID", "hostName", "forceDownload"],
  "enableSecDescOnNamedPipe": true,
  "DefaultChecksumAlgo": "MD5"
}
EOF
}
start_gateway() {  # $1: log level, $2: ioThreads (none: the default)
  write_config "$1" "${2:-0}"
  # A session of its own, as nginx has once it daemonizes: with the kernel's
  # autogroup scheduling each session shares the CPU as one group, and in the
  # bench's session the gateway would compete with the load generator's
  # threads while nginx does not (setsid forks nothing here: the subshell
  # leads no process group, so $! stays the gateway's pid).
  (cd "$WORK/gw/work" && exec setsid "$GATEWAY" gateway_agent_plugin_cfg.json gateway.log cmd.sock errors.sock logger.sock \
    >>"$WORK/gw/stdout.txt" 2>&1) &
  GW_PID=$!
  for _ in $(seq 1 600); do
    curl -sf "http://127.0.0.1:$GW_PORT/health" -o /dev/null && return 0
    kill -0 "$GW_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "bench: the gateway did not start"; tail -20 "$WORK/gw/stdout.txt"; exit 1
}
stop_gateway() {
  [ -n "$GW_PID" ] || return 0
  kill -INT "$GW_PID" 2>/dev/null || true
  for _ in $(seq 1 300); do kill -0 "$GW_PID" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$GW_PID" 2>/dev/null || true
  wait "$GW_PID" 2>/dev/null || true
  GW_PID=""
}

(cd "$WORK/gw/work" && exec "$AGENT" listen --logger logger.sock --errors errors.sock --log-out /dev/null \
  --report-out "$WORK/gw/reports.txt" 2>"$WORK/gw/agent-stderr.txt") &
AGENT_PID=$!
for _ in $(seq 1 100); do grep -q ready "$WORK/gw/agent-stderr.txt" 2>/dev/null && break; sleep 0.05; done

start_gateway ERROR
if want memory || want startup; then sleep 3; GW_EMPTY=$(rss_kib "$GW_PID"); fi
echo "== storing 10,000 packages, a 20 MiB and a 1 GiB package in the gateway"
# The gateway downloads the first package, the 20 MiB and the 1 GiB one
# itself; the other 9,999 rows are copies of its own first row (the same
# columns and forms, another checksum, URL, name and file), written while it
# is stopped, with their files laid out as it lays them out.
head -1 "$WORK/hits.list" >"$WORK/first.list"
"$LOADGEN" fill --port "$GW_PORT" --list "$WORK/first.list" --conns 1 --limit-s 120
"$LOADGEN" fill --port "$GW_PORT" --list "$WORK/files.list" --conns 2 --limit-s 600
stop_gateway
python3 - "$WORK" <<'EOF2'
import os, shutil, sqlite3, sys
work = sys.argv[1]
entries = [line.split() for line in open(f"{work}/hits.list")]
db = sqlite3.connect(f"{work}/gw/db/gateway_db.db")
db.row_factory = sqlite3.Row
_, url0, sum0 = entries[0]
tmpl = dict(db.execute("SELECT * FROM package_details WHERE checksum = ?", (sum0,)).fetchone())
name0 = url0.rsplit("/", 1)[1]
cols = list(tmpl)
with db:
    for path, url, md5 in entries[1:]:
        name = url.rsplit("/", 1)[1]
        row = {k: (v.replace(sum0, md5).replace(name0, name) if isinstance(v, str) else v) for k, v in tmpl.items()}
        row["requested_url"] = url
        db.execute(f"INSERT INTO package_details ({','.join(cols)}) VALUES ({','.join('?' * len(cols))})",
                   [row[c] for c in cols])
        os.makedirs(os.path.dirname(row["file_location"]), exist_ok=True)
        shutil.copyfile(f"{work}/origin{path}", row["file_location"])
EOF2
start_gateway ERROR
"$LOADGEN" fill --port "$GW_PORT" --list "$WORK/hits.list" --conns 16 --limit-s 900
"$LOADGEN" fill --port "$CACHE" --list "$WORK/hits.list" --conns 16 --plain
"$LOADGEN" fill --port "$CACHE" --list "$WORK/files.list" --conns 2 --plain
HUGE_PATH=$(curl -s -o /dev/null -w '%{redirect_url}' -H "url: http://127.0.0.1:$ORIGIN/huge.bin" \
  -H "checksumType: MD5" -H "checksumValue: $HUGE_SUM" -H "endpointID: bench" -H "hostName: bench" \
  "http://127.0.0.1:$GW_PORT/download/" | sed 's|^http://[^/]*||')
# A fresh start, so that memory is that of a gateway which loaded its table.
stop_gateway
start_gateway ERROR
cat "$WORK/origin/huge.bin" "$WORK/origin/big.bin" >/dev/null

declare -A RESULT
ORDER=""  # the summary's lines in the order they were measured
FAILED=""
summary() { [ -n "${RESULT[$1]:-}" ] || ORDER+=" $1"; RESULT[$1]="$2"; echo "-> $2"; }
check() {  # $1 label, $2 a loadgen line: remembers runs with failed requests
  if [ -z "$2" ] || [[ "$2" == *failures=[1-9]* ]]; then FAILED+=" $1"; fi
}

if want memory; then
  echo "== memory: the idle gateway, fresh with an empty table and with 10,000 packages loaded"
  sleep 3
  GW_IDLE=$(rss_kib "$GW_PID")
  summary memory "idle RSS: gateway $(mib "$GW_EMPTY") MiB empty (target < 32 MiB), $(mib "$GW_IDLE") MiB with 10,000 packages ($(( (GW_IDLE - GW_EMPTY) * 1024 / 10000 )) bytes per package); nginx, all processes: $(mib "$(ngx_rss_kib)") MiB"
fi

wrk_run() {  # $1 port, $2 side → "rps p99_ms errors" (errors: non-2xx/3xx replies and socket errors)
  wrk -t2 -c64 -d"${SECS}s" --latency -s "$WORK/hits.lua" "http://127.0.0.1:$1/" -- "$2" 2>&1 | awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec/ { rps = $2 }
    /^ +99%/ { p99 = ms($2) }
    /Non-2xx or 3xx/ { bad += $NF }
    /Socket errors/ { for (f = 3; f <= NF; f++) bad += $f + 0 }
    END { printf "%s %s %d\n", rps, p99, bad }'
}
hits_rounds() {  # $1 label, $2 rate goal, $3 p99 goal; alternates gateway and nginx, prints medians
  : >"$WORK/h.gw"; : >"$WORK/h.ngx"
  for r in $(seq 1 "$ROUNDS"); do
    if (( r % 2 )); then order="gw ngx"; else order="ngx gw"; fi
    for side in $order; do
      if [ "$side" = gw ]; then line=$(wrk_run "$GW_PORT" gateway); else line=$(wrk_run "$CACHE" nginx); fi
      echo "   round $r $side: req/s p99_ms errors = $line"
      [[ "$line" == *" 0" ]] || FAILED+=" $1"
      echo "$line" >>"$WORK/h.$side"
    done
  done
  local grps gp99 nrps np99
  grps=$(cut -d' ' -f1 "$WORK/h.gw" | median); gp99=$(cut -d' ' -f2 "$WORK/h.gw" | median)
  nrps=$(cut -d' ' -f1 "$WORK/h.ngx" | median); np99=$(cut -d' ' -f2 "$WORK/h.ngx" | median)
  summary "$1" "$1: gateway $grps req/s p99 ${gp99} ms | nginx proxy_cache $nrps req/s p99 ${np99} ms | rate ratio $(ratio "$grps" "$nrps") (>= $2), p99 ratio $(ratio "$gp99" "$np99") (<= $3)"
}

if want hits; then
  echo "== /download/ hits vs proxy_cache 1 KiB hits, wrk -t2 -c64 ${SECS}s, $ROUNDS rounds, log level ERROR"
  hits_rounds hits-ERROR 1.0 1.5
fi

alternate() {  # $1 label, $2 rounds, $3 gateway command, $4 nginx command, $5 field; higher is better
  : >"$WORK/a.gw"; : >"$WORK/a.ngx"
  eval "$3" >/dev/null || true; eval "$4" >/dev/null || true  # warm-up: page cache, connections, caches
  for r in $(seq 1 "$2"); do
    if (( r % 2 )); then order="gw ngx"; else order="ngx gw"; fi
    for side in $order; do
      if [ "$side" = gw ]; then line=$(eval "$3" || true); else line=$(eval "$4" || true); fi
      echo "   round $r $side: $line"
      check "$1" "$line"
      echo "$line" | field "$5" >>"$WORK/a.$side"
    done
  done
  local g n; g=$(median <"$WORK/a.gw"); n=$(median <"$WORK/a.ngx")
  summary "$1" "$1: gateway $g | nginx $n ($5, median) | ratio $(ratio "$g" "$n")"
}

if want file; then
  echo "== one 1 GiB file: /file/ vs nginx sendfile, $FILE_ROUNDS rounds"
  alternate file "$FILE_ROUNDS" "\"$LOADGEN\" fetch --port $GW_PORT --path '$HUGE_PATH'" \
    "\"$LOADGEN\" fetch --port $STATIC --path /huge.bin" MBps
  RESULT[file]+=" (>= 1.0)"
fi

# Waits (up to a minute) until the gateway's CPU use falls under 2 % of one
# core: the walk of the package folders after a start is not counted as serving.
gw_settle() {
  local a b
  for _ in $(seq 1 60); do
    a=$(cpu_ticks "$GW_PID"); sleep 1; b=$(cpu_ticks "$GW_PID")
    (( (b - a) * 50 <= CLK_TCK )) && return 0
  done
}
conc_rounds() {  # $1 label, $2 the threads of the two sides (text); alternates, adds the CPU per GB served
  local gw_cmd ngx_cmd side line before after g n gc nc
  local -A ticks=([gw]=0 [ngx]=0) bytes=([gw]=0 [ngx]=0)
  gw_cmd="\"$LOADGEN\" download-file --port $GW_PORT --conns 100 --url http://127.0.0.1:$ORIGIN/big.bin --sum $BIG_SUM"
  ngx_cmd="\"$LOADGEN\" fetch --port $CACHE --conns 100 --path /big.bin"
  : >"$WORK/a.gw"; : >"$WORK/a.ngx"
  eval "$gw_cmd" >/dev/null || true; eval "$ngx_cmd" >/dev/null || true  # warm-up
  for r in $(seq 1 "$ROUNDS"); do
    if (( r % 2 )); then order="gw ngx"; else order="ngx gw"; fi
    for side in $order; do
      if [ "$side" = gw ]; then
        before=$(cpu_ticks "$GW_PID"); line=$(eval "$gw_cmd" || true); after=$(cpu_ticks "$GW_PID")
      else
        before=$(cpu_ticks $(ngx_pids)); line=$(eval "$ngx_cmd" || true); after=$(cpu_ticks $(ngx_pids))
      fi
      echo "   round $r $side: $line cpu_s=$(awk -v t=$((after - before)) -v h="$CLK_TCK" 'BEGIN { printf "%.2f", t / h }')"
      check "$1" "$line"
      echo "$line" | field MBps >>"$WORK/a.$side"
      ticks[$side]=$((ticks[$side] + after - before))
      bytes[$side]=$((bytes[$side] + $(echo "$line" | field bytes | head -1 | sed 's/^$/0/')))
    done
  done
  g=$(median <"$WORK/a.gw"); n=$(median <"$WORK/a.ngx")
  per_gb() { awk -v t="$1" -v b="$2" -v h="$CLK_TCK" 'BEGIN { if (b > 0) printf "%.3f", t / h / (b / 1e9); else print 0 }'; }
  gc=$(per_gb "${ticks[gw]}" "${bytes[gw]}"); nc=$(per_gb "${ticks[ngx]}" "${bytes[ngx]}")
  summary "$1" "$1 ($2): gateway $g | nginx $n (MBps, median) | ratio $(ratio "$g" "$n") (>= 1.0) | CPU s per GB served: gateway $gc | nginx $nc | ratio $(ratio "$gc" "$nc") (<= 1.1)"
}

if want conc; then
  for count in $CONC_THREADS; do
    if [ "$count" = all ]; then
      # nginx's "auto" counts the machine's cores, not the ones this run may
      # use (taskset): pinned, it gets as many workers as the gateway's default.
      workers=auto; (( $(nproc) == $(getconf _NPROCESSORS_ONLN) )) || workers=$(nproc)
      io=0; what="gateway ioThreads default ($(nproc), one per usable core), nginx worker_processes $workers"
    else
      (( count <= $(nproc) )) || { echo "== conc: $count threads skipped ($(nproc) cores)"; continue; }
      io=$count; workers=$count; what="gateway ioThreads $count, nginx worker_processes $count"
    fi
    echo "== 100 endpoints x stored 20 MiB: /download/ + /file/ vs proxy_cache, $ROUNDS rounds; $what"
    stop_gateway
    start_gateway ERROR "$io"
    gw_settle
    ngx_workers "$workers"
    conc_rounds "conc-$count" "$what"
  done
  # The other sections as before: the gateway's default, nginx with 2 workers.
  stop_gateway
  start_gateway ERROR
  ngx_workers 2
fi

if want herd; then
  echo "== herd: 200 endpoints at once for a new 100 MiB package, $HERD_ROUNDS rounds"
  : >"$WORK/herd.gw"; : >"$WORK/herd.ngx"; GETS=""
  for r in $(seq 1 "$HERD_ROUNDS"); do
    if (( r % 2 )); then order="gw ngx"; else order="ngx gw"; fi
    for side in $order; do
      if [ "$side" = gw ]; then
        sum=$(md5of "$WORK/origin/herd-gw-$r.bin")
        line=$("$LOADGEN" herd --port "$GW_PORT" --conns 200 --url "http://127.0.0.1:$ORIGIN/herd-gw-$r.bin" \
          --sum "$sum" || true)
      else
        line=$("$LOADGEN" herd --port "$CACHE" --conns 200 --path "/herd-ngx-$r.bin" || true)
      fi
      gets=$(grep -c "^GET /herd-$side-$r.bin" "$WORK/nginx/logs/origin.log" || true)
      check herd "$line"; [ "$gets" = 1 ] || FAILED+=" herd-upstream"
      echo "   round $r $side: $line upstream_gets=$gets"
      echo "$line" | field seconds >>"$WORK/herd.$side"; GETS+=" $side:$gets"
    done
  done
  g=$(median <"$WORK/herd.gw"); n=$(median <"$WORK/herd.ngx")
  summary herd "herd: gateway $g s | nginx proxy_cache_lock $n s (median) | ratio $(ratio "$g" "$n") (<= 0.9) | upstream GETs per round:$GETS"
fi

if want poll; then
  echo "== poll: $POLL_CONNS endpoints from 100 addresses poll every 2 s for a new $POLL_MB MiB package (100 MB/s upstream)"
  sum=$(md5of "$WORK/origin/slow/poll.bin")
  line=$("$LOADGEN" poll --port "$GW_PORT" --conns "$POLL_CONNS" --addresses 100 --interval-ms 2000 --limit-s 180 \
    --url "http://127.0.0.1:$ORIGIN/slow/poll.bin" --sum "$sum" || true)
  echo "   $line"
  check poll "$line"
  gets=$(grep -c "^GET /slow/poll.bin" "$WORK/nginx/logs/origin.log" || true)
  summary poll "poll: $POLL_CONNS pollers, all redirected after $(echo "$line" | field seconds) s, $(echo "$line" | field polls) polls, $(echo "$line" | field reconnects) reconnects, $gets upstream GET(s); /health p50 $(echo "$line" | field health_p50_ms) ms, p99 $(echo "$line" | field health_p99_ms) ms (target < 10 ms), max $(echo "$line" | field health_max_ms) ms over $(echo "$line" | field health_samples) samples"
fi

if want idle; then
  echo "== 10,000 idle keep-alive connections"
  line=$("$LOADGEN" idle --port "$GW_PORT" --pid "$GW_PID" --conns 10000 --samples 200 || true)
  echo "   $line"
  check idle "$line"
  before=$(echo "$line" | field rss_before_kib); after=$(echo "$line" | field rss_after_kib)
  summary idle "10k idle connections: gateway +$(mib $(( ${after:-0} - ${before:-0} ))) MiB (target < 64 MiB), $(echo "$line" | grep -o 'still_open=[0-9]*'), /health p99 $(echo "$line" | field health_p99_ms) ms while open"
fi

if want info; then
  echo "== /download/ hits again with the gateway at log level INFO, nginx with its access log on"
  stop_gateway
  start_gateway INFO
  sed -i "s|^    access_log .*;  # the cache's access log\$|    access_log $WORK/nginx/logs/cache.log combined buffer=64k flush=1s;  # the cache's access log|" \
    "$WORK/nginx/nginx.conf"
  ngx_workers 2
  hits_rounds hits-INFO 0.9 2
  sed -i "s|^    access_log .*;  # the cache's access log\$|    access_log off;  # the cache's access log|" "$WORK/nginx/nginx.conf"
  ngx_workers 2
  lines=$(wc -l <"$WORK/nginx/logs/cache.log" 2>/dev/null || echo 0)
  echo "   nginx access log: $lines lines"
  (( lines > 0 )) || FAILED+=" hits-INFO"
fi

if want startup; then
  echo "== a start with $STARTUP_PACKAGES stored packages"
  stop_gateway
  python3 - "$WORK" "$STARTUP_PACKAGES" <<'EOF2'
import os, sqlite3, sys
work, total = sys.argv[1], int(sys.argv[2])
db = sqlite3.connect(f"{work}/gw/db/gateway_db.db")
db.row_factory = sqlite3.Row
# Each row copies one of the stored small packages and links its file (a
# file takes at most 65,000 links).
tmpls = [dict(r) for r in db.execute("SELECT * FROM package_details WHERE status = 'Downloaded' AND file_size_in_bytes < 4096")]
have = db.execute("SELECT count(*) FROM package_details").fetchone()[0]
cols = list(tmpls[0])
with db:
    for i in range(total - have):
        tmpl = tmpls[i % len(tmpls)]
        md5 = f"{i:032x}"
        name = f"s{i}.bin"
        row = {k: (v.replace(tmpl["checksum"], md5).replace(tmpl["filename"], name) if isinstance(v, str) else v)
               for k, v in tmpl.items()}
        db.execute(f"INSERT INTO package_details ({','.join(cols)}) VALUES ({','.join('?' * len(cols))})",
                   [row[c] for c in cols])
        os.makedirs(os.path.dirname(row["file_location"]), exist_ok=True)
        os.link(tmpl["file_location"], row["file_location"])
EOF2
  sync
  t0=$(date +%s.%N)
  start_gateway ERROR
  t1=$(date +%s.%N)
  # Idle: after the walk of the package folders that follows the start (it
  # takes about a minute for 1,000,000 files), taken as resident memory that
  # has not moved by more than 1 MiB over 4 s; the highest value on the way
  # is the walk's peak.
  GW_PEAK=0; GW_BIG=0; prev=-1
  for _ in $(seq 1 150); do
    sleep 4
    GW_BIG=$(rss_kib "$GW_PID")
    (( GW_BIG > GW_PEAK )) && GW_PEAK=$GW_BIG
    (( prev >= 0 && GW_BIG - prev < 1024 && prev - GW_BIG < 1024 )) && break
    prev=$GW_BIG
  done
  summary startup "start with $STARTUP_PACKAGES packages to a served /health: $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }') s; idle RSS $(mib "$GW_BIG") MiB, $(( (GW_BIG - ${GW_EMPTY:-$GW_BIG}) * 1024 / STARTUP_PACKAGES )) bytes per package over the empty gateway (during the walk of the folders at most $(( (GW_PEAK - ${GW_EMPTY:-$GW_PEAK}) * 1024 / STARTUP_PACKAGES )))"
  # The same hits as above with the large table loaded (the 10,000 packages
  # of the hits are among its rows), once its folder walk is over.
  if [ -n "${STARTUP_HITS:-}" ]; then
    echo "== /download/ hits with $STARTUP_PACKAGES packages loaded, log level ERROR"
    hits_rounds "hits-ERROR-$STARTUP_PACKAGES" 1.0 1.5
  fi
fi

stop_gateway
echo
echo "== summary (gateway/nginx)"
for k in $ORDER; do
  echo "${RESULT[$k]}"
done
if [ -n "$FAILED" ]; then
  echo "bench: requests failed or were answered wrongly in:$FAILED (see the rounds above)"
  exit 1
fi
