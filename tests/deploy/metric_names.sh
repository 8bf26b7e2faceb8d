#!/usr/bin/env bash
# Every metric the dashboard and the alert rules read must be one the gateway
# exposes: a renamed metric would otherwise leave an empty panel or an alert
# that can never fire. Usage: metric_names.sh <repository root>
set -euo pipefail
root="$1"
exposed=$(grep -o 'Family(out, "[a-z_]*"' "$root/src/metrics/metrics.cc" | sed 's/.*"\(.*\)"/\1/' | sort -u)
status=0
for file in "$root/deploy/grafana/gateway-dashboard.json" "$root/deploy/prometheus/alerts.yml"; do
  for name in $(grep -oE '\b(gateway|process)_[a-z_]+' "$file" | sort -u); do
    base=$(sed -E 's/_(bucket|sum|count)$//' <<<"$name")
    if ! grep -qx "$base" <<<"$exposed"; then
      echo "$file reads $name, which the gateway does not expose"
      status=1
    fi
  done
done
exit $status
