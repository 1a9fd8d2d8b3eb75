#!/usr/bin/env bash
# The board rig's own steps, without a board: the build of its cached root
# file system with stand-ins for mmdebstrap and depmod (a cache whose build
# failed at any step is never stamped as made, and the next run makes it
# anew), and how the port's flags are read from stty's words.
#
#   tests/board/rig_test.sh
set -uo pipefail
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export RIG_CACHE=$tmp/cache
source "$(dirname "$0")/rig.sh"
rig_binfmt() { :; } # the stand-ins run on this machine
mkdir "$tmp/bin"
PATH=$tmp/bin:$PATH

# mmdebstrap: a root file system with a kernel and its modules, busybox and
# the folders the set-up writes to (STUB_NO_UDEV: without udev's).
cat >"$tmp/bin/mmdebstrap" <<'EOF'
#!/bin/sh
for a; do root=$a; done
k=$root/lib/modules/6.1.0-test-arm64
mkdir -p "$k/kernel/drivers/block" "$k/kernel/drivers/virtio" "$root/boot" "$root/bin" \
  "$root/etc/systemd/system/multi-user.target.wants"
[ -n "${STUB_NO_UDEV:-}" ] || mkdir -p "$root/etc/udev/rules.d"
echo kernel >"$root/boot/vmlinuz-6.1.0-test-arm64"
echo module >"$k/kernel/drivers/block/virtio_blk.ko.xz"
echo module >"$k/kernel/drivers/virtio/virtio.ko.xz"
echo module >"$k/kernel/drivers/virtio/unused.ko.xz"
cp /bin/true "$root/bin/busybox"
EOF
# depmod: the index of those modules (STUB_DEPMOD=missing: none such
# program; empty: it says nothing and writes nothing).
cat >"$tmp/bin/depmod" <<'EOF'
#!/bin/sh
case ${STUB_DEPMOD:-} in
missing) echo "depmod: not found" >&2; exit 127 ;;
empty) exit 0 ;;
esac
k=$2/lib/modules/$3
printf '%s\n' "kernel/drivers/block/virtio_blk.ko.xz: kernel/drivers/virtio/virtio.ko.xz" \
  "kernel/drivers/virtio/virtio.ko.xz:" "kernel/drivers/virtio/unused.ko.xz:" >"$k/modules.dep"
EOF
chmod 755 "$tmp/bin/mmdebstrap" "$tmp/bin/depmod"

passed=0 failed=0
check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok   $what"
    passed=$((passed + 1))
  else
    echo "FAIL $what"
    failed=$((failed + 1))
  fi
}
build() { (rig_rootfs) >"$tmp/said" 2>&1; }
said() { grep -qF -- "$1" "$tmp/said" || { sed 's/^/    /' "$tmp/said"; return 1; }; }
unstamped() { [ ! -e "$RIG_CACHE/arm64/stamp" ]; }

for c in "missing:depmod (kmod) could not index the board's kernel modules" \
  "empty:depmod left no index of the board's kernel modules"; do
  STUB_DEPMOD=${c%%:*} build
  check "depmod ${c%%:*}: the build fails" [ $? = 1 ]
  check "depmod ${c%%:*}: it says why" said "FAIL ${c#*:}"
  check "depmod ${c%%:*}: no stamp, so the next run builds again" unstamped
done
STUB_NO_UDEV=1 build
check "a step of the set-up fails: the build fails" [ $? = 1 ]
check "a step of the set-up fails: it says so" said "FAIL the board's initramfs or set-up could not be made"
check "a step of the set-up fails: no stamp" unstamped

build
check "a whole build succeeds" [ $? = 0 ]
check "it says what it is building and how long it takes" \
  said "building the board's root file system (about 2 minutes, once per machine)"
check "its stamp is this version" [ "$(cat "$RIG_CACHE/arm64/stamp" 2>/dev/null)" = "$RIG_ROOTFS_VERSION" ]
check "the kernel is there" [ -s "$RIG_CACHE/arm64/vmlinuz" ]
initrd=$( (cd "$tmp" && gzip -dc "$RIG_CACHE/arm64/initrd.img" | cpio -t --quiet) 2>&1)
modules() {
  [ "$(grep -c '\.ko' <<<"$initrd")" = 2 ] && grep -q block/virtio_blk.ko <<<"$initrd" &&
    grep -q virtio/virtio.ko <<<"$initrd"
}
check "the initramfs holds the disk's module and what it needs, nothing else" modules
build
check "the next run takes it from the cache" said "root file system cached in $RIG_CACHE/arm64"
not_built() { ! grep -q building "$tmp/said"; }
check "without building it again" not_built

# stty -a of a port, as the board's shows one.
tio='speed 9600 baud; line = 0;
intr = ^C; quit = ^\; erase = ^?; kill = ^U; eof = ^D; eol = <undef>;
-parenb -parodd -cmspar cs8 hupcl -cstopb cread clocal -crtscts
-ignbrk -brkint -ignpar -parmrk inpck -istrip -inlcr -igncr -icrnl -ixon -ixoff -iuclc -ixany
-opost -olcuc -ocrnl onlcr
-isig -icanon -iexten -echo echoe echok -echonl -noflsh'
check "stty: each flag as it is" rig_stty_has "$tio" "speed 9600" cs8 inpck -ixoff clocal cread -icanon
for f in -inpck ixoff -clocal -cread "speed 960" "speed 115200" parenb echonl; do
  check "stty: $f is not found in what says otherwise" eval '! rig_stty_has "$tio" "$f" >/dev/null'
done
echo "$passed passed, $failed failed"
[ $failed = 0 ]
