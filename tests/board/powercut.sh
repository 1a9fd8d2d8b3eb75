#!/usr/bin/env bash
# Power cuts on the virtual board: the package installed and set up as the
# README says, a fire on the node's link, and at a random moment of it the
# board is cut (SIGKILL of qemu: the guest's memory is gone, what it had
# written stays). Each next boot keeps, on the host, the guard's working
# directory as the cut left it, before its guard starts, and the checks in
# after-cut.d run on that copy, one line each (ok / FAIL):
#
#   10-log.py   orvex.log: no NUL and no torn line among its whole lines,
#               the next boot's first line on a line of its own, nothing
#               whole taken back, and every mail that left the board with
#               its alert's lines in the log (synced before it started).
#   20-spool.py with --mail: pigeon's spool, each queued mail whole, none
#               set aside, none lost from one boot to the next, each with
#               its alert in the log; at the last look the spool empty and
#               every mail once through the relay.
#
# A check of after-cut.d is any executable file; it gets, in its
# environment:
#   RIG_BOOT      the boot that found the state (2, 3, ...; "final" for the
#                 last look, with the last guard running)
#   RIG_STATE     the guard's working directory (/var/lib/orvex) as found
#   RIG_PREVIOUS  the same as the boot before found it ("" at the first)
#   RIG_OUT       the run's shared folder: mail/ holds each mail that left
#                 the board (BOOT-TIME-PID.eml, as pigeon handed it to
#                 sendmail), with --mail smtp/ each the relay took
#                 (TIME-PID.eml); notes of the checks' own may go beside it
#   RIG_MAIL      1 with --mail, else empty
# and prints one line per check, exit status 0 when all passed. The guard's
# working directory holds what it keeps (orvex.log, the silence's state,
# pigeon's spool when it has one), so a check of another file there needs
# nothing but its own script here.
#
#   tests/board/powercut.sh [--cuts N] [--mail] DEB
#                               (as root; DEB: the arm64 package)
#
# N: 20 unless given. The board is the arm64 one of board_test.sh (under
# TCG it boots in some 15 s, so a cut costs half a minute); ext4's
# behaviour at a cut does not depend on the architecture.
#
# With --mail the guard's mail goes as module mail sets it (pigeon's
# spool, SMTP to 127.0.0.1:2525 without TLS: a relay on the board), and the
# relay is away through the cuts: every mail of the fires waits in the
# spool, and each cut finds them there. After the last boot the relay
# starts (guest/smtp under busybox nc), the guard is reloaded, and the
# spool must empty; the last look sees the spool as it is then.
set -uo pipefail
source "$(dirname "$0")/rig.sh"

cuts=20 mail=
while :; do
  case ${1:-} in
  --cuts)
    cuts=$2
    shift 2
    ;;
  --mail)
    mail=1
    shift
    ;;
  *) break ;;
  esac
done
deb=${1:?usage: powercut.sh [--cuts N] [--mail] DEB}
deb=$(realpath "$deb")
build=$(realpath "${BUILD:-build}")
[ "$(id -u)" = 0 ] || rig_fail "the power-cut rig runs as root"
[ -x "$build/sim/orvex-node-sim" ] || rig_fail "$build/sim/orvex-node-sim is not built (make build)"
export ORVEX_NODE_SIM=$build/sim/orvex-node-sim
start=$SECONDS

rig_say "note a cut here is a SIGKILL of qemu: what the board had not written is gone, what it had written stays (a card that tears a sector is not modelled)"
rig_rootfs
rig_run_dir powercut
work=$RIG_RUN
mkdir -p "$work/share"
RIG_SHARE=$work/share
cp -r "$RIG_DIR/guest" "$RIG_SHARE/guest"
cp "$deb" "$RIG_SHARE/orvex.deb"
rig_disk "$work/disk.img"
port=$(rig_free_port)
trap '[ -n "${RIG_QEMU:-}" ] && rig_cut; [ -n "${feeder:-}" ] && kill "$feeder" 2>/dev/null' EXIT
boot=1
rig_boot "$work/disk.img" "$RIG_SHARE" "$port"
rig_wait_agent $boot 600 || rig_fail "the board did not boot"

rig_run 'DEBIAN_FRONTEND=noninteractive apt-get install -y -q /rig/orvex.deb' 600 >"$work/install.log" 2>&1 ||
  rig_fail "the package did not install (see $work/install.log)"
module=
[ -z "$mail" ] || module='mail {
    SERVER = "127.0.0.1:2525";
    SECURITY = "none";
}'
rig_run 'cat >/etc/orvex/orvex.conf <<EOF
global {
    MAIL = "cook@example.org";
    FROM = "kitchen@example.org";
    TEMPERATURE = 40;
    CO = 50;
    CO2 = 1500;
}
'"$module"'
EOF
mkdir -p /etc/systemd/system/orvex.service.d
cat >/etc/systemd/system/orvex.service.d/rig.conf <<EOF
[Service]
Environment=PIGEON_SENDMAIL=/rig/guest/sendmail
ReadWritePaths=-/rig/out/mail
EOF
systemctl daemon-reload
systemctl reset-failed orvex 2>/dev/null
systemctl restart orvex
# On the disk, as a board set up long before its first power cut.
sync' >/dev/null || rig_fail "the guard could not be set up"

watching() {
  for _ in $(seq 120); do
    rig_run '/usr/bin/orvexctl status /var/lib/orvex' 2>/dev/null | grep -q "watching the kitchen" && return 0
    sleep 0.5
  done
  return 1
}
feed() {
  python3 "$RIG_DIR/feeder.py" --port "$port" --work "$work" \
    --record "$work/sent" --echo "$work/echo" --counts "$work/counts" --seed "$1" "${@:2}" \
    >>"$work/feeder.log" 2>&1 &
  feeder=$!
}
# After each boot: the checks of after-cut.d on what the cut left.
after_cut() {
  local n=$1 previous=$RIG_SHARE/out/state-$boot
  [ "$n" = final ] || previous=$RIG_SHARE/out/state-$((n - 1))
  [ -d "$previous" ] || previous=
  for c in "$RIG_DIR"/after-cut.d/*; do
    [ -x "$c" ] || continue
    RIG_BOOT=$n RIG_MAIL=$mail RIG_STATE=$RIG_SHARE/out/state-$n RIG_PREVIOUS=$previous RIG_OUT=$RIG_SHARE/out "$c" ||
      RIG_FAILED=$((RIG_FAILED + 1))
  done
}

# The fire runs twice as fast as the node's time: its first alert mail
# comes some 12 s in, danger mails follow. The cuts' moments are drawn from
# 3 to 35 s into it, one from each of CUTS equal spans, in a shuffled order:
# some land before the first mail, most among them, however few the cuts.
spans=($(seq 0 $((cuts - 1)) | shuf))
for k in $(seq "$cuts"); do
  watching || rig_fail "boot $boot: the guard is not back by itself"
  feed "$k" sim:--scenario\ fire\ --speed\ 2\ --duration\ 120\ --seed\ "$k"
  at=$((300 + (spans[k - 1] * 3200 + RANDOM % 3200) / cuts))
  sleep "$((at / 100)).$((at % 100))"
  rig_cut
  kill "$feeder" 2>/dev/null
  wait "$feeder" 2>/dev/null
  feeder=
  rig_say "cut $k of $cuts, $((at / 100)).$((at % 100)) s into the fire"
  boot=$((boot + 1))
  rig_boot "$work/disk.img" "$RIG_SHARE" "$port"
  rig_wait_agent $boot 600 || rig_fail "boot $boot: the board did not come back"
  after_cut $boot
done
# The last guard: back by itself, its log whole once it has written again.
watching || rig_fail "boot $boot: the guard is not back by itself"
feed 0 calm:5
wait "$feeder"
feeder=
sleep 2
if [ -n "$mail" ]; then
  # The relay comes; the guard's reload starts a pass at once.
  rig_run 'mkdir -p /rig/out/smtp && systemd-run --quiet --unit=rig-relay busybox nc -ll -p 2525 -e /rig/guest/smtp &&
sleep 1 && systemctl reload orvex' >"$work/relay.log" 2>&1 ||
    rig_fail "the relay on the board did not start (see $work/relay.log)"
  rig_check "the spool empties within 60 s of the relay and the reload" \
    rig_run 'for _ in $(seq 120); do
  ls /var/lib/private/orvex/orvex.spool | grep -qE "[.](mail|tmp|new)\$" || exit 0
  sleep 0.5
done
exit 1' 90
  rig_run '/usr/bin/orvexctl status /var/lib/orvex' 30 >"$work/status-final"
  rig_run 'mkdir -p /rig/out/state-final && cp -p /var/lib/private/orvex/orvex.log /rig/out/state-final/ &&
cp -rp /var/lib/private/orvex/orvex.spool /rig/out/state-final/' >/dev/null
  after_cut final
  mailed=$(ls "$RIG_SHARE"/out/smtp/*.eml 2>/dev/null | wc -l)
  rig_check "the cuts met the fire's mails: $mailed waited in the spool and left through the relay" \
    [ "$mailed" -gt 0 ]
  said=$(grep -oE 'mail: +[0-9]+ delivered.*; 0 waiting$' "$work/status-final")
  rig_check "the guard's status says each delivered, none waiting, none held (${said:-no such line})" \
    [ "$(grep -oE '[0-9]+ delivered' <<<"$said")" = "$mailed delivered" ]
else
  rig_run 'mkdir -p /rig/out/state-final && cp -p /var/lib/private/orvex/orvex.log /rig/out/state-final/' >/dev/null
  after_cut final
  mailed=$(ls "$RIG_SHARE"/out/mail/*.eml 2>/dev/null | wc -l)
  rig_check "the cuts met the fire's mails: $mailed left the board, each checked against the log" \
    [ "$mailed" -gt 0 ]
fi
rig_say "powercut: $cuts cuts in $((SECONDS - start)) s"
[ -n "${RIG_QEMU:-}" ] && rig_cut
if [ $RIG_FAILED -gt 0 ]; then
  rig_say "powercut: $RIG_FAILED checks FAILED"
  rig_kept
  exit 1
fi
rig_run_done
rig_say "powercut: every check passed (the run's folder removed)"
