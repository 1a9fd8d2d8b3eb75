#!/usr/bin/env bash
# Installation: what cmake --install puts where, and whether systemd and
# logrotate accept the files.
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 source=$2
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }

DESTDIR=$dest cmake --install "$build" >/dev/null
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
for program in orvex pigeon orvex-node-sim orvexctl orvex-web; do
  [ -x "$dest$prefix/bin/$program" ] || fail "bin/$program is missing"
done
[ -f "$dest$prefix/share/doc/orvex/orvex.conf.example" ] || fail "the example configuration is missing"
cmp -s "$source/dist/orvex.conf.example" "$dest$prefix/share/doc/orvex/orvex.conf.example" ||
  fail "the example configuration differs"

unit=$dest$prefix/lib/systemd/system/orvex.service
template=$dest$prefix/lib/systemd/system/orvex@.service
[ -f "$unit" ] || fail "the systemd unit is missing"
[ -f "$template" ] || fail "the template unit orvex@.service is missing"
conf_dir=$(sed -n 's/^CMAKE_INSTALL_SYSCONFDIR:PATH=//p' "$build/CMakeCache.txt")
case $conf_dir in /*) ;; *) conf_dir=$prefix/$conf_dir ;; esac
[ "$prefix" = /usr ] && conf_dir=/etc
for line in "Type=notify" "WatchdogSec=30" "KillMode=control-group" "ExecStart=$prefix/bin/orvex" \
  "WorkingDirectory=/var/lib/orvex" "Restart=on-failure" \
  "BindReadOnlyPaths=$conf_dir/orvex/orvex.conf:/var/lib/orvex/orvex.conf"; do
  grep -qxF "$line" "$unit" || fail "the unit lacks $line"
done
web=$dest$prefix/lib/systemd/system/orvex-web.service
[ -f "$web" ] || fail "the unit orvex-web.service is missing"
for line in "After=orvex.service" "DynamicUser=yes" "SupplementaryGroups=orvex-watch" \
  "BindReadOnlyPaths=/var/lib/private/orvex:/run/orvex-web/guard" "StateDirectory=orvex-web"; do
  grep -qxF "$line" "$web" || fail "orvex-web.service lacks $line"
done
grep -q '^SupplementaryGroups=.*orvex-watch' "$unit" || fail "the guard is not given orvex-watch"
grep -qxF "g orvex-watch -" "$dest$prefix/lib/sysusers.d/orvex.conf" || fail "no sysusers.d file"
# The board's registry of guards: every guard's unit may write it.
grep -qxF "d /run/orvex 2770 root orvex-watch -" "$dest$prefix/lib/tmpfiles.d/orvex.conf" ||
  fail "no tmpfiles.d file for the registry of guards"
for u in "$unit" "$template"; do
  grep -qxF "ReadWritePaths=-/run/orvex" "$u" || fail "$u may not write the registry of guards"
done
grep -qxF "Environment=ORVEX_CONF=$conf_dir/orvex/%i.conf" "$template" ||
  fail "the template unit does not name its configuration"
for line in "WorkingDirectory=/var/lib/orvex-%i" "StateDirectory=orvex-%i" "User=orvex-%i" \
  "BindReadOnlyPaths=$conf_dir/orvex/%i.conf:/var/lib/orvex-%i/orvex.conf"; do
  grep -qxF "$line" "$template" || fail "the template unit lacks $line"
done
# Both: the serial classes of the host's /dev, no start limit, a failure mailed.
for line in "PrivateDevices=no" "DevicePolicy=closed" "DeviceAllow=char-ttyS rw" "DeviceAllow=char-ttyAMA rw" \
  "DeviceAllow=char-ttyUSB rw" "DeviceAllow=char-ttyACM rw" "StartLimitIntervalSec=0" \
  "OnFailure=orvex-failed@%N.service" "RestartPreventExitStatus=1"; do
  grep -qxF "$line" "$unit" || fail "the unit lacks $line"
  grep -qxF "$line" "$template" || fail "the template unit lacks $line"
done
! grep -q '^BindPaths=' "$unit" "$template" || fail "a unit binds a device node"
units=$dest$prefix/lib/systemd/system
helpers=$(sed -n 's|^ExecStart=\(.*\)/orvex-failed %i$|\1|p' "$units/orvex-failed@.service")
[ -n "$helpers" ] || fail "orvex-failed@.service runs no orvex-failed"
for f in orvex-mail-flush.service orvex-mail-flush.path orvex-mail-flush.timer; do
  [ -f "$units/$f" ] || fail "$f is missing"
done
for program in orvex-failed orvex-mail-flush; do
  [ -x "$dest$helpers/$program" ] || fail "$helpers/$program is missing"
done
grep -qxF "ExecStart=$helpers/orvex-mail-flush 30" "$units/orvex-mail-flush.service" ||
  fail "orvex-mail-flush.service runs no orvex-mail-flush"
if command -v systemd-analyze >/dev/null; then
  # Checked where the program really is in this staging tree; the template
  # as one of its instances.
  sed "s|^ExecStart=.*|ExecStart=$dest$prefix/bin/orvex|" "$unit" >"$dest/orvex.service"
  sed "s|^ExecStart=.*|ExecStart=$dest$prefix/bin/orvex|" "$template" >"$dest/orvex@ttyUSB0.service"
  systemd-analyze verify "$dest/orvex.service" || fail "systemd-analyze rejects the unit"
  systemd-analyze verify "$dest/orvex@ttyUSB0.service" || fail "systemd-analyze rejects the template"
  sed "s|^ExecStart=$helpers|ExecStart=$dest$helpers|" "$units/orvex-failed@.service" \
    >"$dest/orvex-failed@orvex@ttyUSB0.service"
  sed "s|^ExecStart=$helpers|ExecStart=$dest$helpers|" "$units/orvex-mail-flush.service" \
    >"$dest/orvex-mail-flush.service"
  cp "$units/orvex-mail-flush.path" "$units/orvex-mail-flush.timer" "$dest/"
  for f in orvex-failed@orvex@ttyUSB0.service orvex-mail-flush.service \
    orvex-mail-flush.path orvex-mail-flush.timer; do
    systemd-analyze verify "$dest/$f" || fail "systemd-analyze rejects $f"
  done
  sed "s|^ExecStart=$prefix/bin/orvex-web|ExecStart=$dest$prefix/bin/orvex-web|" "$web" >"$dest/orvex-web.service"
  systemd-analyze verify "$dest/orvex-web.service" || fail "systemd-analyze rejects orvex-web.service"
  web_exposure=$(systemd-analyze security --offline=yes "$dest/orvex-web.service" 2>/dev/null |
    sed -n 's/.*Overall exposure level for orvex-web.service: \([0-9.]*\).*/\1/p')
  awk -v e="$web_exposure" 'BEGIN { exit !(e != "" && e <= 3.5) }' ||
    fail "orvex-web.service's exposure is '$web_exposure', above 3.5"
  echo "install test: orvex-web.service exposure $web_exposure"
  # The bridge (the network channels) sits tighter still: 2.0 at most.
  for b in orvex-bridge.service orvex-bridge@.service; do
    [ -f "$units/$b" ] || fail "the unit $b is missing"
  done
  for line in "User=orvex-bridge" "SupplementaryGroups=orvex-watch" "After=orvex.service network-online.target" \
    "BindReadOnlyPaths=/var/lib/private/orvex:/run/orvex-bridge/guard"; do
    grep -qxF "$line" "$units/orvex-bridge.service" || fail "orvex-bridge.service lacks $line"
  done
  grep -qxF "Wants=orvex-bridge.service" "$unit" || fail "the guard's unit does not want its bridge"
  grep -qxF "Wants=orvex-bridge@%i.service" "$template" ||
    fail "the template unit does not want its instance's bridge"
  sed "s|^ExecStart=$prefix/bin/orvex-bridge|ExecStart=$dest$prefix/bin/orvex-bridge|" \
    "$units/orvex-bridge.service" >"$dest/orvex-bridge.service"
  sed "s|^ExecStart=$prefix/bin/orvex-bridge|ExecStart=$dest$prefix/bin/orvex-bridge|" \
    "$units/orvex-bridge@.service" >"$dest/orvex-bridge@ttyUSB0.service"
  for b in orvex-bridge.service orvex-bridge@ttyUSB0.service; do
    systemd-analyze verify "$dest/$b" || fail "systemd-analyze rejects $b"
    bridge_exposure=$(systemd-analyze security --offline=yes "$dest/$b" 2>/dev/null |
      sed -n "s/.*Overall exposure level for $b: \([0-9.]*\).*/\1/p")
    awk -v e="$bridge_exposure" 'BEGIN { exit !(e != "" && e <= 2.0) }' ||
      fail "$b's exposure is '$bridge_exposure', above 2.0"
    echo "install test: $b exposure $bridge_exposure"
  done
  # How much the unit exposes, 0 (none) to 10: the guard must sit well inside its sandbox.
  exposure=$(systemd-analyze security --offline=yes "$dest/orvex.service" 2>/dev/null |
    sed -n 's/.*Overall exposure level for orvex.service: \([0-9.]*\).*/\1/p')
  [ -n "$exposure" ] || fail "systemd-analyze security gave no exposure level"
  awk -v e="$exposure" 'BEGIN { exit !(e <= 3.5) }' || fail "the unit's exposure is $exposure, above 3.5"
  echo "install test: unit exposure $exposure"
fi

rotate=$dest/etc/logrotate.d/orvex
[ -f "$rotate" ] || fail "the logrotate file is missing"
grep -qw nocreate "$rotate" || fail "the logrotate file must leave the new log to orvex"
grep -q "^/var/lib/orvex/orvex.log /var/lib/orvex-\*/orvex.log {" "$rotate" ||
  fail "the logrotate file must rotate the log of orvex.service and of every orvex@ instance"
grep -q 'systemctl reload "$unit"' "$rotate" || fail "the logrotate file must reload orvex"
grep -qx "ExecReload=/bin/kill -HUP \$MAINPID" "$unit" || fail "the unit lacks its reload"
if command -v logrotate >/dev/null; then
  logrotate -d -s "$dest/state" "$rotate" >/dev/null 2>&1 || fail "logrotate rejects its file"
fi
echo "install test: ok"
