#!/bin/bash
# orvex-web's page in a real browser (Debian's headless Chromium): a day of
# readings streamed at high speed by the stand-in guard, drawn with its
# plots, its alerts named by kind, the outage marked; then the kitchen on
# fire, then the guard gone, each as the line at the top says it. A
# screenshot of each in OUT; no request leaves the machine (the browser
# resolves no other host, its network log and orvex-web's request log hold
# loopback alone).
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
get "http://127.0.0.1:$port/metrics" | grep -q '^orvex_alerts_total 6$' || fail "the day did not arrive"
: >"$dir/requests"
profile="$dir/profile"
args=(--headless --disable-gpu --no-first-run --disable-background-networking
      --disable-component-update --disable-sync --user-data-dir="$profile"
      --host-resolver-rules="MAP * ~NOTFOUND, EXCLUDE 127.0.0.1")
[ "$(id -u)" = 0 ] && args+=(--no-sandbox)
runs=0
# browse WHAT SIZE ARGS...: Chromium once on the page, a profile of its own,
# its network log kept for the check at the end.
browse() {
    local what=$1 size=$2
    shift 2
    runs=$((runs + 1))
    rm -rf "$profile"; mkdir "$profile"
    timeout 120 "$chromium" "${args[@]}" --window-size="$size" \
        --log-net-log="$dir/netlog$runs.json" "$@" "http://127.0.0.1:$port/" \
        >"$dir/chromium$runs.out" 2>"$dir/chromium$runs.err" ||
        fail "chromium, $what: $(tail -5 "$dir/chromium$runs.err")"
}
shot() { browse "$1" "$2" --screenshot="$out/$1.png"; [ -s "$out/$1.png" ] || fail "no screenshot $1"; }
dom() { browse "$1" 1000,1400 --dump-dom; cp "$dir/chromium$runs.out" "$dir/$1.html"; }
count() { grep -o "$1" "$dir/$2.html" | wc -l; }
has() { grep -q -F "$1" "$dir/$2.html" || fail "$2: no $1"; }

# The day as it came: all below thresholds.
shot web-page 1000,1400
shot web-page-phone 390,1800 # one plot a row
dom calm
# What the browser drew: three plots a window (the last hour, day and
# week), a line each, the alerts and the outage marked, the thresholds.
[ "$(count '<svg class="plot"' calm)" = 9 ] || fail "plots: $(count '<svg class="plot"' calm)"
[ "$(count 'class="reading"' calm)" -ge 9 ] || fail "lines: $(count 'class="reading"' calm)"
[ "$(count 'class="alert"' calm)" -ge 6 ] || fail "the alerts are not marked"
[ "$(count 'class="gap"' calm)" -ge 3 ] || fail "the outage is not marked"
[ "$(count 'class="threshold"' calm)" = 9 ] || fail "thresholds"
has '<p id="state" class="safe">Watched, all below thresholds</p>' calm
has 'id="link" colspan="3" class="ok">up' calm
# Every alert of the day by its kind and its text, newest first.
python3 - "$dir/calm.html" <<'PY' || fail "the day's alerts"
import re, sys
page = open(sys.argv[1]).read()
table = re.search(r'<table id="alerts">(.*?)</table>', page, re.S)
rows = re.findall(r'<tr class="alert-([a-z_]+)"><td>[^<]+</td><td><b>([^<]+)</b></td><td>([^<]*)</td>',
                  table.group(1) if table else "")
want = [("test", "Test", "A test of the kitchen alarm"),
        ("all_clear", "All clear", "No danger report for 60 s"),
        ("danger", "Danger (gas)", "Kitchen danger"),
        ("restored", "Link back", "Reports from the sensor node resumed"),
        ("silence", "Silence", "No report from the sensor node for 60 s"),
        ("co", "CO", "请注意室内CO浓度65.000 ppm超过2次!")]
got = [(c, k, t[:len(w[2])]) for (c, k, t), w in zip(rows, want)]
if got != want or len(rows) != len(want):
    print("alerts shown:", rows)
    sys.exit(1)
PY
grep -q '<td id="alert" colspan="2"><b>Test</b>: A test of the kitchen alarm' "$dir/calm.html" ||
    fail "the last alert does not say its kind"

# The kitchen on fire: the line at the top says so, with the reading and
# since when; the last hour shows it.
kill -USR1 "${pids[0]}"
for _ in $(seq 300); do
    get "http://127.0.0.1:$port/metrics" | grep -q '^orvex_co_ppm 120.00$' && break
    sleep 0.1
done
shot web-page-alarm 1000,1400
dom alarm
grep -q -E '<p id="state" class="alarm">ALARM: CO 120.00 ppm since [0-9]{2}:[0-9]{2}; danger reported since' \
    "$dir/alarm.html" || fail "the alarm: $(grep -o '<p id="state".*</p>' "$dir/alarm.html" | head -c 300)"

# The guard gone: not watched, and no link said to be up.
kill "${pids[0]}"
for _ in $(seq 300); do
    get "http://127.0.0.1:$port/metrics" | grep -q '^orvex_up 0$' && break
    sleep 0.1
done
get "http://127.0.0.1:$port/metrics" >"$dir/metrics"
grep -q '^orvex_up 0$' "$dir/metrics" || fail "orvex_up"
grep -q -E '^orvex_(link_up|node_silent|hush_active) ' "$dir/metrics" && fail "a gauge of the guard's word without the guard"
shot web-page-unwatched 390,1400
dom unwatched
grep -q -E '<p id="state" class="blind">NOT WATCHED: the guard is not answering since [0-9]{2}:[0-9]{2}; the last word was ALARM: CO 120.00 ppm' \
    "$dir/unwatched.html" || fail "not watched: $(grep -o '<p id="state".*</p>' "$dir/unwatched.html" | head -c 300)"
has 'id="link" colspan="3" class="unknown">unknown: the guard is not answering' unwatched
grep -q 'class="ok">up' "$dir/unwatched.html" && fail "the link shown up without the guard"

# Nothing but orvex-web was asked for: its own log holds the page alone
# (and the test's own looks at /metrics); the browser's own calls home
# (updates, accounts) found no host, and every address the browser sent to,
# in its network log, is the loopback.
grep -v -E '^GET (/|/favicon.ico|/metrics) (200|404)$' "$dir/requests" && fail "unexpected requests"
[ "$(grep -c '^GET / 200$' "$dir/requests")" = "$runs" ] ||
    fail "the page was asked for $(grep -c '^GET / ' "$dir/requests") times, not $runs"
# Chromium asks a UDP socket, by connect() alone, whether IPv6 leads
# anywhere: no datagram goes with it, so only a datagram sent counts.
python3 - "$dir"/netlog*.json <<'PY' || fail "a request left the machine"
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
grep -q -E 'https?://' "$dir/calm.html" && fail "the page names an outside address"
echo "the page: $out/web-page.png, on a phone: $out/web-page-phone.png, on fire:" \
    "$out/web-page-alarm.png, the guard gone: $out/web-page-unwatched.png"
echo "1 passed, 0 failed"
