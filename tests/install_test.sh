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
for program in orvex pigeon orvex-node-sim; do
  [ -x "$dest$prefix/bin/$program" ] || fail "bin/$program is missing"
done
[ -f "$dest$prefix/share/doc/orvex/orvex.conf.example" ] || fail "the example configuration is missing"
cmp -s "$source/dist/orvex.conf.example" "$dest$prefix/share/doc/orvex/orvex.conf.example" ||
  fail "the example configuration differs"

unit=$dest$prefix/lib/systemd/system/orvex.service
[ -f "$unit" ] || fail "the systemd unit is missing"
for line in "Type=notify" "WatchdogSec=30" "KillMode=control-group" "ExecStart=$prefix/bin/orvex" \
  "WorkingDirectory=/var/lib/orvex" "Restart=on-failure"; do
  grep -qxF "$line" "$unit" || fail "the unit lacks $line"
done
if command -v systemd-analyze >/dev/null; then
  # Checked where the program really is in this staging tree.
  sed "s|^ExecStart=.*|ExecStart=$dest$prefix/bin/orvex|" "$unit" >"$dest/orvex.service"
  systemd-analyze verify "$dest/orvex.service" || fail "systemd-analyze rejects the unit"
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
grep -q "systemctl reload orvex.service" "$rotate" || fail "the logrotate file must reload orvex"
grep -qx "ExecReload=/bin/kill -HUP \$MAINPID" "$unit" || fail "the unit lacks its reload"
if command -v logrotate >/dev/null; then
  logrotate -d -s "$dest/state" "$rotate" >/dev/null 2>&1 || fail "logrotate rejects its file"
fi
echo "install test: ok"
