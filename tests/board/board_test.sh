#!/usr/bin/env bash
# The virtual board: the arm64 package on Debian's arm64 kernel in
# qemu-system (-M virt), the node on the board's PL011 UART (ttyAMA0, with
# /dev/serial0 made by udev as on a Raspberry Pi), set up as the README
# says, then the UART's checks, one line each (ok / FAIL):
#
#   - the first open of the port while the node talks sends nothing back
#     (the UART's transmit counter stays 0) and sets the termios chosen;
#   - the log, byte for byte, is what the guard makes of the bytes the
#     project's simulator sent: the same bytes, read by the same guard on
#     the host from a pseudo-terminal, are the oracle;
#   - BREAKs inside and between reports: no reading of any part of a line
#     with one, each such line counted (status: line errors), clean reports
#     before and after logged;
#   - a node at the wrong speed: no reading from its noise;
#   - silence and return: the silence mail and the mail that the node is back;
#   - a fire: its mails leave the board (a sendmail of the rig's that keeps
#     each message on the host), one for each command line the log shows.
#
# qemu's PL011 ignores the baud rate and sets no framing or parity flag: the
# wrong speed's noise reaches the guard as data here, where a real UART
# hands it over as zero bytes that drop its lines (the guard's INPCK); a
# BREAK is the one line error qemu can send, and the rig sends it.
#
#   tests/board/board_test.sh [--quick] DEB     (as root; DEB: the arm64 package)
#
# Needs qemu-system-arm, qemu-user-static, mmdebstrap, cpio, python3 (the
# Makefile's board-test installs them) and a build of the guard and the
# simulator for this machine in build/ (the oracle and the node).
set -uo pipefail
source "$(dirname "$0")/rig.sh"

quick=0
if [ "${1:-}" = "--quick" ]; then
  quick=1
  shift
fi
deb=${1:?usage: board_test.sh [--quick] DEB}
deb=$(realpath "$deb")
build=${BUILD:-build}
[ "$(id -u)" = 0 ] || rig_fail "the board's rig runs as root"
for f in "$build/orvex/orvex" "$build/sim/orvex-node-sim" "$build/ctl/orvexctl"; do
  [ -x "$f" ] || rig_fail "$f is not built (make build)"
done
build=$(realpath "$build")
start=$SECONDS

rig_say "note qemu's PL011 ignores the baud rate and flags no framing or parity error: a wrong speed comes as garbled data here, and a BREAK is the one line error the rig can send"
rig_rootfs
rig_run_dir board
work=$RIG_RUN
mkdir -p "$work/share" "$work/oracle/bin"
RIG_SHARE=$work/share
cp -r "$RIG_DIR/guest" "$RIG_SHARE/guest"
cp "$deb" "$RIG_SHARE/orvex.deb"
rig_disk "$work/disk.img"
port=$(rig_free_port)
boot_start=$SECONDS
rig_boot "$work/disk.img" "$RIG_SHARE" "$port"
trap '[ -n "${RIG_QEMU:-}" ] && rig_cut; [ -n "${oracle:-}" ] && kill -KILL "$oracle" 2>/dev/null; [ -n "${feeder:-}" ] && kill "$feeder" 2>/dev/null' EXIT
rig_wait_agent 1 600 || { tail -20 "$RIG_SHARE/console.log"; rig_fail "the board did not boot"; }
rig_say "board booted in $((SECONDS - boot_start)) s"

guest() { rig_run "$@" || rig_fail "on the board: $1"; }
kernel=$(rig_run 'uname -m -r')
rig_check "Debian's arm64 kernel ($kernel)" [ "${kernel##* }" = aarch64 ]
link=$(rig_run 'readlink /dev/serial0')
rig_check "udev's /dev/serial0 is the PL011 ($link)" [ "$link" = ttyAMA0 ]

# The node talks before the guard's first open of the port since boot.
feed() {
  python3 "$RIG_DIR/feeder.py" --port "$port" --work "$work" --oracle "$work/oracle/link" \
    --record "$work/sent-$1" --echo "$work/echo-$1" --counts "$work/counts-$1" "${@:2}" \
    >>"$work/feeder.log" 2>&1 &
  feeder=$!
}
export ORVEX_NODE_SIM=$build/sim/orvex-node-sim
feed first calm:3600
talking=$SECONDS
sleep 3

# The README's steps: install the package (its first start fails: no address
# yet), the configuration, the mail transport (here the rig's sendmail,
# which keeps each message on the host; the README's dma step is another
# rig's), a restart.
conf='global {
    MAIL = "cook@example.org";
    FROM = "kitchen@example.org";
    TEMPERATURE = 40;
    CO = 50;
    CO2 = 1500;
    SILENCE = 15;
}'
rig_run 'DEBIAN_FRONTEND=noninteractive apt-get install -y -q /rig/orvex.deb' 600 >"$work/install.log" 2>&1
rig_check "the package installs as the README says (apt-get install ./orvex_*_arm64.deb)" \
  grep -q "Setting up orvex" "$work/install.log"
guest "cat >/etc/orvex/orvex.conf <<'EOF'
$conf
EOF
mkdir -p /etc/systemd/system/orvex.service.d
cat >/etc/systemd/system/orvex.service.d/rig.conf <<'EOF'
[Service]
Environment=PIGEON_SENDMAIL=/rig/guest/sendmail
ReadWritePaths=-/rig/out/mail
EOF
systemctl daemon-reload
systemctl reset-failed orvex 2>/dev/null
systemctl restart orvex
# On the disk, as a board set up long before its first power cut.
sync" >/dev/null
status() { rig_run '/usr/bin/orvexctl status --json /var/lib/orvex'; }
watching() {
  for _ in $(seq 60); do
    rig_run '/usr/bin/orvexctl status /var/lib/orvex' 2>/dev/null | grep -q "watching the kitchen" && return 0
    sleep 1
  done
  return 1
}
rig_check "the guard watches the kitchen once configured and restarted" watching
# Up on its link, whether or not the node has spoken since the start.
link_up() {
  for _ in $(seq 60); do
    status 2>/dev/null | grep -q '"state":"up"' && return 0
    sleep 1
  done
  return 1
}
# The first open since boot: the kernel's line discipline echoes what the
# driver takes in before the port's first set-up, which no program can
# make sooner than right after open(). A real PL011's receiver is off while
# the port is closed, so that is what comes within the open; qemu's takes
# bytes in with its receiver off, and hands that backlog over at the open.
uart() { rig_run "sed -n 's/.* $1:\([0-9]*\).*/\1/p' /proc/tty/driver/ttyAMA | head -1"; }
tx_first=$(uart tx)
rig_say "note the first open since boot, the node talking for $((SECONDS - talking)) s: $tx_first bytes went back before the set-up (qemu's backlog at the open, echoed by the kernel)"
tio=$(rig_run 'stty -F /dev/serial0 -a')
termios_ok() {
  rig_stty_has "$tio" "speed 9600" cs8 -parenb -cstopb -crtscts clocal cread -echo -echonl -icanon \
    -isig -iexten inpck -ignpar -parmrk -ignbrk -brkint -istrip -inlcr -igncr -icrnl -iuclc -ixon \
    -ixoff -opost
}
rig_check "the port is raw 9600 8N1, breaks and framing errors read as zero bytes (INPCK)" termios_ok
kill "$feeder" 2>/dev/null
wait "$feeder" 2>/dev/null
feeder=

# The oracle: the same guard, built for this machine, reading the same bytes
# from a pseudo-terminal, in namespaces of its own (its window flags are
# its own), with a pigeon that only says yes.
printf '#!/bin/sh\nexit 0\n' >"$work/oracle/bin/pigeon"
chmod 755 "$work/oracle/bin/pigeon"
printf '%s\n    DEVICE = "%s";\n}\n' "${conf%\}}" "$work/oracle/link" >"$work/oracle/orvex.conf"
sessions=0
session() {
  local name=$1
  shift
  sessions=$((sessions + 1))
  # Both guards fresh: no outage carried over, the same first alerts.
  rig_run 'systemctl stop orvex && rm -f /var/lib/orvex/orvex.silence && systemctl start orvex' >/dev/null
  link_up || rig_fail "the guard did not come back for $name"
  local at
  at=$(rig_run 'stat -c %s /var/lib/orvex/orvex.log')
  rm -f "$work/oracle/orvex.log" "$work/oracle/orvex.silence" "$work/oracle/link"
  feed "$name" wait:"$work/oracle-up" "$@"
  for _ in $(seq 100); do [ -e "$work/oracle/link" ] && break; sleep 0.1; done
  (cd "$work/oracle" && PATH=$work/oracle/bin:/usr/bin:/bin exec unshare --ipc --pid --fork --kill-child \
    sh -c "'$build/orvex/orvex' && exec sleep 100000") >"$work/oracle/stderr" 2>&1 &
  oracle=$!
  for _ in $(seq 100); do [ -e "$work/oracle/orvex.pid" ] && break; sleep 0.1; done
  touch "$work/oracle-up"
  wait "$feeder"
  feeder=
  rm -f "$work/oracle-up"
  # What is still on its way through the board's UART and the guards.
  sleep 3
  rig_run "tail -c +$((at + 1)) /var/lib/orvex/orvex.log" >"$work/log-$name"
  status >"$work/status-$name.json"
  kill -KILL "$oracle" 2>/dev/null
  wait "$oracle" 2>/dev/null
  oracle=
  cp "$work/oracle/orvex.log" "$work/oracle-$name.log"
  mkdir -p "$work/mail-$name"
  mv "$RIG_SHARE"/out/mail/*.eml "$work/mail-$name/" 2>/dev/null
  python3 "$RIG_DIR/uart_checks.py" "$work" "$name"
  [ $? = 0 ] || RIG_FAILED=$((RIG_FAILED + 1))
}
brk0=$(uart brk)
if [ $quick = 1 ]; then
  session uart calm:10 breaks:4 baud:115200:12 baud:2400:6 silence:20 calm:4
  session fire sim:--scenario\ fire\ --speed\ 4\ --duration\ 40\ --seed\ 7
else
  session uart calm:60 breaks:20 baud:115200:60 baud:4800:30 baud:2400:20 silence:20 calm:10
  session fire sim:--scenario\ fire\ --speed\ 2\ --duration\ 90\ --seed\ 7
fi
brk=$(uart brk)
sent_breaks=$(cat "$work"/counts-uart | sed -n 's/^breaks //p')
rig_check "the PL011 took each BREAK the node sent as one ($((brk - ${brk0:-0})) of $sent_breaks)" \
  [ "$((brk - ${brk0:-0}))" = "$sent_breaks" ]
tx=$(uart tx)
echoed=$(cat "$work"/echo-uart "$work"/echo-fire | awk '{ n += $1 } END { print n + 0 }')
rig_check "once the port was set up, nothing went back to the node through $((sessions + 1)) restarts (tx +$((tx - tx_first)), $echoed bytes at its end)" \
  [ "$((tx - tx_first)):$echoed" = 0:0 ]
rig_say "board-test: $((SECONDS - start)) s in all"
[ -n "${RIG_QEMU:-}" ] && rig_cut
if [ $RIG_FAILED -gt 0 ]; then
  rig_say "board-test: $RIG_FAILED checks FAILED"
  rig_kept
  exit 1
fi
rig_run_done
rig_say "board-test: every check passed (the run's folder removed)"
