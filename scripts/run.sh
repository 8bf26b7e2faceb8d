#!/usr/bin/env bash
# Builds the gateway and starts it on loopback with a sample configuration,
# the development agent (which owns the logger and error-report sockets) and a
# small local package server with one sample package, then prints how to ask
# for the package with curl and how to send the agent's commands.
# Ctrl-C stops everything cleanly.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"

bash scripts/install-deps.sh

BUILD_DIR="${BUILD_DIR:-build}"
case "$BUILD_DIR" in /*) ;; *) BUILD_DIR="$ROOT/$BUILD_DIR" ;; esac
# The same configuration as scripts/test.sh, so a build made by the tests is reused.
[ -f "$BUILD_DIR/CMakeCache.txt" ] || bash scripts/configure.sh "$BUILD_DIR"
cmake --build "$BUILD_DIR" -j"${JOBS:-$(nproc)}" --target tarnavel-gateway-plugin gateway-agent

GATEWAY="$BUILD_DIR/tarnavel-gateway-plugin"
AGENT="$BUILD_DIR/tools/gateway-agent"

# Layout: the gateway runs in run/work; its database lives in run/db
# ("../db/gateway_db.db" from the working directory) and packages in run/download.
RUN="$ROOT/run"
mkdir -p "$RUN/work" "$RUN/db" "$RUN/download" "$RUN/upstream"
cd "$RUN/work"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
PORT="${PORT:-$(free_port)}"
UPSTREAM_PORT="$(free_port)"

# A sample package on a local package server.
head -c 1048576 /dev/urandom > "$RUN/upstream/sample-package.bin"
SHA256="$(sha256sum "$RUN/upstream/sample-package.bin" | cut -d' ' -f1)"

cat > gateway_agent_plugin_cfg.json <<EOF
{
  "pluginPath": {"shutdown": "/shutdown", "reloadConfig": "/reloadConfig", "statistics": "/statistics", "purging": "/purging"},
  "agentPath": {"data": "/data"},
  "brokerPath": {"brokerErrorsPath": "/broker/errors", "brokerStatisticsPath": "/broker/statistics"},
  "logLevel": "INFO",
  "maxLogFileSizeInMB": 10,
  "oldLogFileToKeep": 7,
  "downloadPath": "$RUN/download",
  "hostname": "127.0.0.1",
  "port": $PORT,
  "downloadRetry": 3,
  "downloadRetryDelayInSeconds": 5,
  "maxConcurrentRequests": 20,
  "oldDownloadsToKeepInDays": "40",
  "maxAllowedSizeInMB": "20000",
  "dBSyncTimeInSeconds": 30,
  "primaryHeaders": ["url", "checksumType", "checksumValue", "endpointID", "hostName", "forceDownload"],
  "enableSecDescOnNamedPipe": true,
  "DefaultChecksumAlgo": "SHA256",
  "deniedUpstreamNetworks": ["::1/128", "0.0.0.0/8", "::/128", "169.254.0.0/16", "fe80::/10", "224.0.0.0/4", "ff00::/8"],
  "allowedUpstreamHosts": [],
  "blacklistExpiryInMinutes": 60
}
EOF
# The sample package server listens on loopback, which deniedUpstreamNetworks
# refuses by default; this configuration leaves 127.0.0.0/8 out of the list.

PIDS=()
cleanup() {
  trap - INT TERM EXIT
  echo
  echo "Stopping..."
  if [ -n "${GATEWAY_PID:-}" ] && kill -0 "$GATEWAY_PID" 2>/dev/null; then
    kill -INT "$GATEWAY_PID" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$GATEWAY_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$GATEWAY_PID" 2>/dev/null || true
  fi
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "Stopped. Logs: $RUN/work/agent-log.txt, database: $RUN/db/gateway_db.db"
}
trap cleanup INT TERM EXIT

(cd "$RUN/upstream" && exec python3 -m http.server "$UPSTREAM_PORT" --bind 127.0.0.1 >/dev/null 2>&1) &
PIDS+=($!)

rm -f logger.sock errors.sock cmd.sock
"$AGENT" listen --logger logger.sock --errors errors.sock --log-out agent-log.txt 2> agent-stderr.txt &
PIDS+=($!)
for _ in $(seq 1 100); do grep -q "ready" agent-stderr.txt 2>/dev/null && break; sleep 0.05; done

"$GATEWAY" gateway_agent_plugin_cfg.json gateway.log cmd.sock errors.sock logger.sock &
GATEWAY_PID=$!
for _ in $(seq 1 100); do curl -s "http://127.0.0.1:$PORT/health" >/dev/null 2>&1 && break; sleep 0.1; done

PKG_URL="http://127.0.0.1:$UPSTREAM_PORT/sample-package.bin"
cat <<EOF

The gateway is running on http://127.0.0.1:$PORT (working directory $RUN/work).

Health:
  curl -s http://127.0.0.1:$PORT/health

Ask for the sample package (the first answer is 404 "package is being downloaded",
then a 302 to /file/..., which -L follows to the file):
  curl -i -H 'url: $PKG_URL' -H 'checksumType: SHA256' \\
       -H 'checksumValue: $SHA256' -H 'endpointID: ep-1' -H 'hostName: laptop-1' \\
       http://127.0.0.1:$PORT/download/
  curl -sL -o sample-package.bin -H 'url: $PKG_URL' -H 'checksumType: SHA256' \\
       -H 'checksumValue: $SHA256' -H 'endpointID: ep-1' -H 'hostName: laptop-1' \\
       http://127.0.0.1:$PORT/download/

Agent commands (replies are printed raw):
  $AGENT command --socket $RUN/work/cmd.sock --path /statistics
  $AGENT command --socket $RUN/work/cmd.sock --path /purging
  $AGENT command --socket $RUN/work/cmd.sock --path /reloadConfig
  $AGENT command --socket $RUN/work/cmd.sock --path /shutdown

Log lines arrive in $RUN/work/agent-log.txt.  Press Ctrl-C to stop.
EOF

wait "$GATEWAY_PID" || true
GATEWAY_PID=""
