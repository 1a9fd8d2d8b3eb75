#!/usr/bin/env bash
# The upgrade from a package of before (UPGRADE_FROM, a commit) to this
# tree's, under a real systemd as PID 1 (systemd-nspawn): upgrade.sh run in it.
#   upgrade_test.sh SOURCE_DIR COMMIT OUT_DIR
# Builds both packages (package_build.sh: the old one with its own tree's
# script, kept in OUT_DIR/COMMIT for the next run); UPGRADE_DEB=FILE: that
# package instead of this tree's. Needs root. Not part of make test: the old
# package's build costs minutes; `make upgrade-test`.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source=$(cd "$1" && pwd) commit=$2 out=$3
[ "$(id -u)" = 0 ] || { echo "the upgrade test needs root (systemd-nspawn)" >&2; exit 77; }
arch=$(dpkg --print-architecture)
mkdir -p "$out"
out=$(cd "$out" && pwd)
full=$(git -C "$source" rev-parse --verify "$commit^{commit}")
old_dir=$out/$full
if ! ls "$old_dir"/orvex_*_"$arch".deb >/dev/null 2>&1; then
  rm -rf "$out/src"
  git clone -q --shared --no-checkout "$source" "$out/src"
  git -C "$out/src" checkout -q --detach "$full"
  bash "$out/src/tests/package_build.sh" "$out/src" "$old_dir"
  rm -rf "$out/src"
fi
new=${UPGRADE_DEB:-}
if [ -z "$new" ]; then
  bash "$here/../package_build.sh" "$source" "$out/new"
  new=$(ls -t "$out/new"/orvex_*_"$arch".deb | head -n 1)
fi
old=$(ls "$old_dir"/orvex_*_"$arch".deb | head -n 1)
prepare=$(mktemp)
trap 'rm -f "$prepare"' EXIT
cat >"$prepare" <<PREPARE
#!/bin/sh
cp "$old" "\$1/root/old.deb"
cp "$new" "\$1/root/new.deb"
cp "$here/upgrade.sh" "\$1/root/upgrade.sh"
PREPARE
chmod +x "$prepare"
export SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 SD_EXTRA=--system-call-filter=bpf SD_PREPARE=$prepare
bash "$here/boot-systemd.sh" all -- bash /root/upgrade.sh /root/old.deb /root/new.deb
