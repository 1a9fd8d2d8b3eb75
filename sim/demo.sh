#!/usr/bin/env bash
# The demo: orvex guards a simulated kitchen that catches fire.
#
#   demo.sh --check            say whether the demo can run here
#   demo.sh BUILD_DIR [SECONDS]
#
# The node simulator plays the sensor node on a pseudo-terminal; a demo build
# of the daemon (alert window 20 s) reads it in private IPC and PID
# namespaces, and its alerts go through the real pigeon into a local mailbox
# (BUILD_DIR/demo/outbox.mbox). Everything it starts is stopped at the end.
set -euo pipefail

need_root() {
  if [ "$(id -u)" != 0 ]; then
    echo "make demo: orvex must raise its own priority (nice -20) and the demo runs it in private namespaces; both need root: run 'sudo make demo'" >&2
    exit 1
  fi
}
need_root
[ "${1:-}" = --check ] && exit 0

build=$(cd "$1" && pwd)
seconds=${2:-60}
demo=$build/demo
# Root runs what this directory holds: only from a directory of our own.
if [ "$(stat -c %u "$build")" != "$(id -u)" ]; then
  echo "make demo: $build belongs to uid $(stat -c %u "$build"), not to us; refusing to run its programs as root" >&2
  exit 1
fi

rm -rf "$demo"
mkdir -p "$demo/bin"
ln -s "$build/pigeon/pigeon" "$demo/bin/pigeon"
cat > "$demo/orvex.conf" <<'CONF'
global {
    MAIL = "cook@kitchen.example";
    TEMPERATURE = 40;
    CO = 50;
    CO2 = 900;
}
CONF
chmod 0644 "$demo/orvex.conf"
: > "$demo/mail.feed"

sim= ns=
cleanup() {
  [ -n "$sim" ] && kill "$sim" 2>/dev/null || true
  [ -n "$ns" ] && kill -KILL "$ns" 2>/dev/null || true  # the namespace ends with its process 1
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

left_running() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/cwd" 2>/dev/null)" = "$demo" ] && echo "${p#/proc/}"
  done
  return 0
}

echo "orvex demo: a simulated kitchen catches fire; orvex logs, warns and mails (${seconds} s)."
echo

# Everything started here dies with this script, even when it is killed
# with SIGKILL and runs no clean-up: setpriv's parent-death signal.
setpriv --pdeathsig KILL "$build/sim/orvex-node-sim" --link "$demo/serial0" --scenario fire \
  --duration "$seconds" &
sim=$!
for _ in $(seq 100); do [ -L "$demo/serial0" ] && break; sleep 0.05; done

# PID 1 of the namespace: starts the daemon (which detaches) and stays.
(cd "$demo" && exec env -i PATH="$demo/bin:/usr/bin:/bin" \
  PIGEON_SENDMAIL="$build/sim/orvex-outbox" PIGEON_FROM=orvex@kitchen.example \
  PIGEON_OUTBOX="$demo/outbox.mbox" PIGEON_OUTBOX_FEED="$demo/mail.feed" \
  setpriv --pdeathsig KILL \
  unshare --ipc --pid --fork --kill-child /bin/sh -c '"$0" || exit; exec sleep infinity' \
  "$build/sim/orvex-demo") 2>"$demo/orvex.stderr" &
ns=$!

for _ in $(seq 200); do [ -e "$demo/orvex.log" ] && break; sleep 0.05; done
if [ ! -e "$demo/orvex.log" ]; then
  echo "the daemon did not start:" >&2
  cat "$demo/orvex.stderr" >&2
  exit 1
fi

# Shows what was added to a file since the last call.
declare -A shown=([log]=0 [mail]=0)
show() {
  local what=$1 file=$2 prefix=$3 size
  size=$(stat -c %s "$file" 2>/dev/null || echo 0)
  if [ "$size" -gt "${shown[$what]}" ]; then
    tail -c +"$((shown[$what] + 1))" "$file" | head -c "$((size - shown[$what]))" | sed "s/^/$prefix/"
    shown[$what]=$size
  fi
}
while kill -0 "$sim" 2>/dev/null; do
  show log "$demo/orvex.log" "  log  | "
  show mail "$demo/mail.feed" "  MAIL | "
  sleep 0.2
done
sim=
sleep 1 # the last reports and their mails
show log "$demo/orvex.log" "  log  | "
show mail "$demo/mail.feed" "  MAIL | "

kill -KILL "$ns" 2>/dev/null || true
wait "$ns" 2>/dev/null || true
ns=
for _ in $(seq 200); do [ -z "$(left_running)" ] && break; sleep 0.05; done

mails=$(grep -c '^From orvex-outbox ' "$demo/outbox.mbox" 2>/dev/null || true)
echo
echo "log:     $demo/orvex.log ($(wc -l < "$demo/orvex.log") lines)"
echo "mailbox: $demo/outbox.mbox (${mails:-0} mails)"
# The simulated node stopped at the end and took its link away: the guard
# noticing that is what a guard must do, not a fault. Anything else it said
# is shown as it came.
expected='^serial: (lost .*: end of file|cannot reopen .*: No such file or directory)$'
if grep -Eq "$expected" "$demo/orvex.stderr" 2>/dev/null; then
  echo "the simulated node stopped; the guard noticed, as it should (serial: lost ...: end of file)"
fi
if grep -Evq "$expected" "$demo/orvex.stderr" 2>/dev/null; then
  echo "the daemon also said:"
  grep -Ev "$expected" "$demo/orvex.stderr" | sed 's/^/  /'
fi
if [ -n "$(left_running)" ]; then
  echo "still running after the demo: $(left_running | tr '\n' ' ')" >&2
  exit 1
fi
if [ "${mails:-0}" -eq 0 ]; then
  echo "no mail was delivered" >&2
  exit 1
fi
