#!/usr/bin/env bash
# The rebuild of the package table after the database was deleted: PACKAGES
# (100000) small packages (SIZE bytes, 1024) lie in the download folder's
# layout, as a gateway stored them, with no database beside them. The gateway
# is started and measured:
#   - the time to the first /health answer (the start does not wait for the
#     rebuild);
#   - the time until every file is verified and adopted (the rebuild's
#     summary line, and SAMPLE packages answered 302);
#   - the requests that reached the package server: SAMPLE packages are asked
#     for through /download/ while the rebuild runs, with URLs on a loopback
#     server that counts what it gets (must stay 0).
# Usage: bench/rebuild/run.sh [build-dir].
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD=${1:-${BUILD_DIR:-$ROOT/build}}
PACKAGES=${PACKAGES:-100000}
SIZE=${SIZE:-1024}
SAMPLE=${SAMPLE:-50}

cmake --build "$BUILD" -j"${JOBS:-2}" --target tarnavel-gateway-plugin gateway-agent >/dev/null
GATEWAY="$BUILD/tarnavel-gateway-plugin"
AGENT="$BUILD/tools/gateway-agent"

WORK=$(mktemp -d /tmp/gw-rebuild-bench-XXXXXX)
AGENT_PID="" GW_PID="" ORIGIN_PID=""
cleanup() {
  if [ -n "$GW_PID" ]; then kill -INT "$GW_PID" 2>/dev/null || true; wait "$GW_PID" 2>/dev/null || true; fi
  if [ -n "$AGENT_PID" ]; then kill "$AGENT_PID" 2>/dev/null || true; wait "$AGENT_PID" 2>/dev/null || true; fi
  if [ -n "$ORIGIN_PID" ]; then kill "$ORIGIN_PID" 2>/dev/null || true; wait "$ORIGIN_PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
GW_PORT=${GW_PORT:-18590}
ORIGIN_PORT=${ORIGIN_PORT:-18591}
mkdir -p "$WORK/work" "$WORK/db" "$WORK/download"

echo "== $PACKAGES packages of $SIZE bytes in $WORK/download"
python3 - "$WORK/download" "$PACKAGES" "$SIZE" "$SAMPLE" "$ORIGIN_PORT" >"$WORK/sample.txt" <<'PY'
import hashlib, os, sys
root, n, size, sample, port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
step = max(1, n // sample)
for i in range(n):
    data = (b"package %d " % i).ljust(size, b".")
    s = hashlib.sha256(data).hexdigest()
    d = os.path.join(root, "SHA256", s)
    os.makedirs(d)
    with open(os.path.join(d, "p%d.bin" % i), "wb") as f:
        f.write(data)
    if i % step == step - 1:
        print("http://127.0.0.1:%s/p%d.bin %s" % (port, i, s))
PY
# The files are older than the process that finds them.
touch -d '1 hour ago' "$WORK"/download/SHA256/*/* 2>/dev/null || find "$WORK/download" -type f -exec touch -d '1 hour ago' {} +

# The package server: counts every request it gets, answers 404.
python3 - "$ORIGIN_PORT" "$WORK/origin-requests.txt" <<'PY' &
import http.server, sys
port, out = int(sys.argv[1]), sys.argv[2]
open(out, "w").close()
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def answer(self):
        with open(out, "a") as f: f.write(self.command + " " + self.path + "\n")
        self.send_response(404); self.send_header("Content-Length", "0"); self.end_headers()
    do_GET = do_HEAD = answer
http.server.HTTPServer(("127.0.0.1", port), H).serve_forever()
PY
ORIGIN_PID=$!

(cd "$WORK/work" && exec "$AGENT" listen --logger logger.sock --errors errors.sock --log-out agent-log.txt 2>agent-err.txt) &
AGENT_PID=$!
for _ in $(seq 1 100); do grep -q ready "$WORK/work/agent-err.txt" 2>/dev/null && break; sleep 0.05; done

cat >"$WORK/work/cfg.json" <<CFG
{"pluginPath": {"shutdown": "/shutdown", "reloadConfig": "/reloadConfig", "statistics": "/statistics", "purging": "/purging"},
 "agentPath": {"data": "/data"}, "brokerPath": {"brokerErrorsPath": "e", "brokerStatisticsPath": "s"},
 "logLevel": "INFO", "downloadPath": "$WORK/download", "hostname": "127.0.0.1", "port": $GW_PORT,
 "downloadRetry": 1, "downloadRetryDelayInSeconds": 1, "maxConcurrentRequests": 100000,
 "oldDownloadsToKeepInDays": "40", "maxAllowedSizeInMB": "100000", "dBSyncTimeInSeconds": 5,
 "DefaultChecksumAlgo": "SHA256", "scrubIntervalInHours": 0, "deniedUpstreamNetworks": ["::1/128"]}
CFG
sync
echo "== starting the gateway without a database"
T0=$(date +%s.%N)
(cd "$WORK/work" && exec "$GATEWAY" cfg.json gw.log cmd.sock errors.sock logger.sock >gw-out.txt 2>&1) &
GW_PID=$!
until curl -sf "http://127.0.0.1:$GW_PORT/health" >/dev/null 2>&1; do sleep 0.01; done
T1=$(date +%s.%N)
# The sample asked for while the rebuild runs, until each answers 302.
ask() {
  curl -s -o /dev/null -w '%{http_code}' -H "url: $1" -H "checksumType: SHA256" -H "checksumValue: $2" \
    -H "endpointID: bench" -H "hostName: bench" "http://127.0.0.1:$GW_PORT/download/"
}
while read -r url sum; do ask "$url" "$sum" >/dev/null; done <"$WORK/sample.txt"
until grep -q "package table rebuilt from the download folder" "$WORK/work/agent-log.txt" 2>/dev/null; do sleep 0.02; done
T2=$(date +%s.%N)
while read -r url sum; do
  for _ in $(seq 1 100); do [ "$(ask "$url" "$sum")" = 302 ] && break; sleep 0.05; done
done <"$WORK/sample.txt"
grep -o "package table rebuilt from the download folder.*" "$WORK/work/agent-log.txt" | head -1
grep -o "download folder .* reconciled:.*" "$WORK/work/agent-log.txt" | head -1
STORED=$(curl -s "http://127.0.0.1:$GW_PORT/metrics" | awk '$1 ~ /^gateway_packages\{status="Downloaded"\}/ {print $2}')
echo "cores: $(nproc)   packages: $PACKAGES   recorded as stored: ${STORED:-?}"
awk -v a="$T0" -v b="$T1" -v c="$T2" 'BEGIN {printf "first /health after %.2f s; all verified after %.2f s\n", b - a, c - a}'
echo "sample answered 302: $(while read -r url sum; do ask "$url" "$sum"; echo; done <"$WORK/sample.txt" | grep -c 302) of $(wc -l <"$WORK/sample.txt")"
echo "requests at the package server: $(wc -l <"$WORK/origin-requests.txt")"
