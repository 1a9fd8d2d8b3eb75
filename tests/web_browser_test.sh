#!/bin/bash
# orvex-web's page in a real browser (Debian's headless Chromium): a day of
# readings streamed at high speed by the stand-in guard, drawn with its
# plots, the alert and the outage marked; a screenshot in OUT; no request
# leaves the machine (the browser resolves no other host, its network log
# and orvex-web's request log hold loopback alone).
# Usage: web_browser_test.sh ORVEX_WEB FAKE_GUARD OUT
set -u
web=$1 fake=$2 out=$3
chromium=$(command -v chromium || true)
[ -n "$chromium" ] || { echo "skipped: chromium is not installed (apt-get install chromium)"; exit 77; }
command -v python3 >/dev/null || { echo "skipped: python3 is not installed"; exit 77; }
dir=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
    [ -n "${KEEP:-}" ] || rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- orvex-web:"; cat "$dir/web.out"; exit 1; }
mkdir -p "$out"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 "$fake" --socket "$dir/orvex.sock" --history 86400 --step 60 >"$dir/guard.out" 2>&1 &
pids+=($!)
for _ in $(seq 300); do [ -S "$dir/orvex.sock" ] && break; sleep 0.1; done
"$web" --socket "$dir/orvex.sock" --listen "127.0.0.1:$port" --db "$dir/web.db" \
    --request-log "$dir/requests" >"$dir/web.out" 2>&1 &
pids+=($!)
get() { python3 -c 'import sys,urllib.request; print(urllib.request.urlopen(sys.argv[1], timeout=10).read().decode())' "$1" 2>/dev/null; }
# The day is in once every report of it is counted.
for _ in $(seq 300); do
    get "http://127.0.0.1:$port/metrics" | grep -q '^orvex_reports_total{kind="co2"} 1[0-9][0-9][0-9]$' && break
    sleep 0.1
done
get "http://127.0.0.1:$port/metrics" | grep -q '^orvex_alerts_total 1$' || fail "the day did not arrive"
: >"$dir/requests"
profile="$dir/profile"
mkdir "$profile"
args=(--headless --disable-gpu --no-first-run --disable-background-networking
      --disable-component-update --disable-sync --user-data-dir="$profile"
      --host-resolver-rules="MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"
      --log-net-log="$dir/netlog.json" --window-size=1000,1400)
[ "$(id -u)" = 0 ] && args+=(--no-sandbox)
timeout 120 "$chromium" "${args[@]}" --screenshot="$out/web-page.png" \
    "http://127.0.0.1:$port/" >"$dir/chromium.out" 2>&1 || fail "chromium: $(tail -5 "$dir/chromium.out")"
[ -s "$out/web-page.png" ] || fail "no screenshot"
# And as a phone shows it: one plot a row.
rm -rf "$profile"; mkdir "$profile"
phone=("${args[@]/--window-size=*/--window-size=390,1800}")
timeout 120 "$chromium" "${phone[@]/--log-net-log=*/--log-net-log=$dir/netlog3.json}" \
    --screenshot="$out/web-page-phone.png" "http://127.0.0.1:$port/" >"$dir/chromium3.out" 2>&1 ||
    fail "chromium, phone: $(tail -5 "$dir/chromium3.out")"
[ -s "$out/web-page-phone.png" ] || fail "no phone screenshot"
rm -rf "$profile"; mkdir "$profile"
timeout 120 "$chromium" "${args[@]/--log-net-log=*/--log-net-log=$dir/netlog2.json}" --dump-dom \
    "http://127.0.0.1:$port/" >"$dir/dom.html" 2>"$dir/chromium2.out" || fail "chromium --dump-dom"
# What the browser drew: three plots a window, a line each, the alert and
# the outage marked, the thresholds.
count() { grep -o "$1" "$dir/dom.html" | wc -l; }
[ "$(count '<svg class="plot"')" = 6 ] || fail "plots: $(count '<svg class="plot"')"
[ "$(count 'class="reading"')" -ge 6 ] || fail "lines: $(count 'class="reading"')"
[ "$(count 'class="alert"')" -ge 3 ] || fail "the alert is not marked"
[ "$(count 'class="gap"')" -ge 3 ] || fail "the outage is not marked"
[ "$(count 'class="threshold"')" = 6 ] || fail "thresholds"
grep -q 'id="link" class="ok">up' "$dir/dom.html" || fail "the link"
# Nothing but orvex-web was asked for: its own log holds the page alone;
# the browser's own calls home (updates, accounts) found no host, and every
# address the browser sent to, in its network log, is the loopback.
grep -v -E '^GET (/|/favicon.ico) (200|404)$' "$dir/requests" && fail "unexpected requests"
[ "$(grep -c '^GET / 200$' "$dir/requests")" = 3 ] || fail "the page was asked for $(grep -c '^GET / ' "$dir/requests") times, not 3"
grep -q '^GET / 200$' "$dir/requests" || fail "the page was not asked for"
# Chromium asks a UDP socket, by connect() alone, whether IPv6 leads
# anywhere: no datagram goes with it, so only a datagram sent counts.
python3 - "$dir/netlog.json" "$dir/netlog2.json" "$dir/netlog3.json" <<'PY' || fail "a request left the machine"
import json, sys
def loopback(a):
    return a.startswith("127.") or a.startswith("[::1]")
bad, tcp = set(), 0
for f in sys.argv[1:]:
    text = open(f).read().rstrip().rstrip(",")
    if not text.endswith("}"):
        text = text.rstrip("]").rstrip().rstrip(",") + "]}"
    log = json.loads(text)
    types = {v: k for k, v in log["constants"]["logEventTypes"].items()}
    udp_to = {}
    for e in log.get("events", []):
        kind, p, src = types.get(e["type"]), e.get("params", {}), e["source"]["id"]
        if kind == "TCP_CONNECT_ATTEMPT" and "address" in p:
            tcp += 1
            if not loopback(p["address"]):
                bad.add("tcp " + p["address"])
        if kind == "UDP_CONNECT" and "address" in p:
            udp_to[src] = p["address"]
        if kind == "UDP_BYTES_SENT":
            a = p.get("address") or udp_to.get(src, "?")
            if not loopback(a):
                bad.add("udp " + a)
for a in sorted(bad):
    print("sent to", a)
if tcp == 0:
    print("the network log shows no connection at all")
sys.exit(1 if bad or tcp == 0 else 0)
PY
grep -q -E 'https?://' "$dir/dom.html" && fail "the page names an outside address"
echo "the page: $out/web-page.png, on a phone: $out/web-page-phone.png"
echo "1 passed, 0 failed"
