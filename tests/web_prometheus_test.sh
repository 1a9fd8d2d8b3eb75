#!/bin/bash
# A real Prometheus (Debian's package) scrapes orvex-web's /metrics on the
# loopback; a PromQL query through its HTTP API returns the readings.
# Usage: web_prometheus_test.sh ORVEX_WEB FAKE_GUARD
set -u
web=$1 fake=$2
prometheus=$(command -v prometheus || true)
[ -n "$prometheus" ] || { echo "skipped: prometheus is not installed (apt-get install prometheus)"; exit 77; }
command -v python3 >/dev/null || { echo "skipped: python3 is not installed"; exit 77; }
dir=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
    rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- orvex-web:"; cat "$dir/web.out"; echo "--- prometheus:"; tail -20 "$dir/prom.out"; exit 1; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port=$(free_port) pport=$(free_port)
python3 "$fake" --socket "$dir/orvex.sock" --live 0.5 >"$dir/guard.out" 2>&1 &
pids+=($!)
for _ in $(seq 300); do [ -S "$dir/orvex.sock" ] && break; sleep 0.1; done
"$web" --socket "$dir/orvex.sock" --listen "127.0.0.1:$port" --db "$dir/web.db" >"$dir/web.out" 2>&1 &
pids+=($!)
cat >"$dir/prometheus.yml" <<YML
global:
  scrape_interval: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: orvex-web
    static_configs:
      - targets: ['127.0.0.1:$port']
YML
"$prometheus" --config.file="$dir/prometheus.yml" --storage.tsdb.path="$dir/tsdb" \
    --web.listen-address="127.0.0.1:$pport" >"$dir/prom.out" 2>&1 &
pids+=($!)
query() {
    python3 - "$pport" "$1" <<'PY'
import json, sys, urllib.parse, urllib.request
url = "http://127.0.0.1:%s/api/v1/query?query=%s" % (sys.argv[1], urllib.parse.quote(sys.argv[2]))
try:
    r = json.load(urllib.request.urlopen(url, timeout=5))
except Exception:
    sys.exit(1)
res = r.get("data", {}).get("result", [])
if r.get("status") != "success" or not res:
    sys.exit(1)
for s in res:
    print(s["metric"].get("__name__", ""), s["value"][1])
PY
}
ok=""
for _ in $(seq 600); do
    if query 'orvex_co_ppm' >"$dir/co" && query 'up{job="orvex-web"} == 1' >/dev/null &&
       query 'increase(orvex_reports_total{kind="co"}[10s]) > 0' >/dev/null; then
        ok=1; break
    fi
    sleep 0.1
done
[ -n "$ok" ] || fail "no readings through PromQL"
# The value is one the stand-in guard sent: a CO reading of its day curve.
read -r name value <"$dir/co"
[ "$name" = orvex_co_ppm ] || fail "name $name"
python3 -c "import sys; v=float(sys.argv[1]); sys.exit(0 if 4 <= v <= 12 else 1)" "$value" || fail "value $value"
query 'orvex_co_threshold_ppm' | grep -q '^orvex_co_threshold_ppm 40$' || fail "threshold"
query 'orvex_up' | grep -q '^orvex_up 1$' || fail "orvex_up"
echo "orvex_co_ppm through PromQL: $value"
echo "1 passed, 0 failed"
