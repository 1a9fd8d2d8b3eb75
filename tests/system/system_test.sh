#!/usr/bin/env bash
# The system tests: the package installed into Debian bookworm booted with a
# real systemd as PID 1 (systemd-nspawn), and check.sh run in it.
#   system_test.sh DEB_DIR
# Needs root (nspawn); the first run on a machine builds the container's
# root file system once (about a minute, cached in /var/tmp/orvex-systemd).
# Exit status 77: the system tests cannot run here, and why is said.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" != 0 ]; then
  echo "system tests need root (systemd-nspawn)"
  exit 77
fi
deb=$(ls "$1"/orvex_*_"$(dpkg --print-architecture)".deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { echo "system tests: no package in $1 (the package test builds it)" >&2; exit 1; }
if ! command -v systemd-nspawn >/dev/null &&
  ! (apt-get install -y -q systemd-container >/dev/null 2>&1 ||
     { apt-get update -q >/dev/null 2>&1 && apt-get install -y -q systemd-container >/dev/null 2>&1; }); then
  echo "system tests need systemd-nspawn (systemd-container), which cannot be installed here"
  exit 77
fi

prepare=$(mktemp)
trap 'rm -f "$prepare"' EXIT
cat >"$prepare" <<PREPARE
#!/bin/sh
cp "$deb" "\$1/root/orvex.deb"
cp "$here/check.sh" "\$1/root/check.sh"
cp "$here/smtp_relay.sh" "\$1/root/smtp_relay.sh"
cp "$here/../smtp_server.py" "\$1/root/smtp_server.py"
PREPARE
chmod +x "$prepare"
# The unified cgroup hierarchy and the bpf system call let the unit's
# device policy be enforced for real inside the container.
export SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 SD_EXTRA=--system-call-filter=bpf SD_PREPARE=$prepare
bash "$here/boot-systemd.sh" all -- bash /root/check.sh /root/orvex.deb
