# The virtual board: what board_test.sh and powercut.sh share (sourced).
#
# A board is Debian bookworm for arm64, built once per
# machine with mmdebstrap and kept under $RIG_CACHE: its root file system
# (systemd, udev, what the package depends on and recommends), Debian's own
# arm64 kernel (the linux-image package's files) and a small
# initramfs made here from them (busybox, the modules for the disk). Each
# run boots a fresh disk made from it in qemu-system-aarch64 (`-M virt`,
# TCG: it boots in some 15 s), the node on its PL011 (ttyAMA0, udev links
# /dev/serial0 to it, as on a Raspberry Pi) and the console on virtio
# (hvc0). The node's end is qemu's telnet socket on loopback
# (feeder.py). The rig's hand in the guest is a folder shared over virtio-9p
# (/rig): guest/ (its scripts), cmd/ (what the host asks it to run), out/
# (what it says, the mails that left the board).
#
# qemu's limits are the rig's, not the guard's: its PL011 ignores the baud
# rate and never sets a framing or parity error (a wrong speed comes as
# garbled data, not as errors), and a BREAK is the one error it can send.
# Its disk (cache=unsafe, then SIGKILL of qemu) loses what the guest had not
# written yet, never what it had: a card that tears a sector is not modelled.

RIG_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The board's root file system, kernel and initramfs, and each run's own
# folder (its disk of some 630 MB, what it shared with the board): one
# cache per machine unless RIG_CACHE names another.
RIG_CACHE=${RIG_CACHE:-/var/tmp/orvex-board}
# Bump when what the root file system holds changes: the cache is made anew.
RIG_ROOTFS_VERSION=1
RIG_RUN= # this run's folder, once rig_run_dir made it

rig_say() { printf '%s\n' "$*"; }
rig_fail() {
  printf 'FAIL %s\n' "$*"
  rig_kept
  exit 1
}
# Where a run that failed left what it saw.
rig_kept() {
  [ -n "$RIG_RUN" ] && [ -d "$RIG_RUN" ] || return 0
  rig_say "the run is kept for inspection in $RIG_RUN ($(du -sm "$RIG_RUN" 2>/dev/null | cut -f1) MB; remove it when done)"
}

# A folder of this run's own in the cache (NAME-XXXXXX): runs at the same
# time never share one. Sets RIG_RUN.
rig_run_dir() {
  mkdir -p "$RIG_CACHE" && RIG_RUN=$(mktemp -d "$RIG_CACHE/run-$1-XXXXXX") ||
    rig_fail "no folder for the run in $RIG_CACHE"
}

# A run whose every check passed leaves nothing behind.
rig_run_done() {
  rm -rf "$RIG_RUN"
  RIG_RUN=
}

# binfmt_misc runs the board's programs while its root file system is made.
rig_binfmt() {
  [ "$(dpkg --print-architecture)" = arm64 ] && return 0
  [ -e /proc/sys/fs/binfmt_misc/register ] ||
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null ||
    rig_fail "binfmt_misc cannot be mounted here"
  if [ ! -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]; then
    update-binfmts --enable qemu-aarch64 >/dev/null 2>&1 ||
      cat /usr/lib/binfmt.d/qemu-aarch64.conf >/proc/sys/fs/binfmt_misc/register 2>/dev/null || true
  fi
  [ -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ] ||
    rig_fail "qemu-aarch64 cannot be registered with binfmt_misc"
}

# The modules the initramfs loads to reach the root file system.
RIG_INITRD_MODULES="virtio_mmio virtio_pci virtio_blk crc32c_generic ext4"

# Builds $RIG_CACHE/arm64 (rootfs/, vmlinuz, initrd.img) unless it is there
# for this version, and holds it (a shared lock) until the run ends: a run
# that needs another version waits for those that use this one. Its stamp
# is written last, after every step succeeded: a build that failed or was
# cut short is made anew by the next run, never taken for a whole one.
rig_rootfs() {
  local arch=arm64 dir=$RIG_CACHE/arm64 start=$SECONDS kver
  mkdir -p "$RIG_CACHE" || rig_fail "no cache for the board in $RIG_CACHE"
  exec {RIG_LOCK}>>"$RIG_CACHE/$arch.lock"
  flock -s "$RIG_LOCK"
  if [ "$(cat "$dir/stamp" 2>/dev/null)" = "$RIG_ROOTFS_VERSION" ]; then
    rig_say "board $arch: root file system cached in $dir"
    return 0
  fi
  flock -u "$RIG_LOCK"
  if ! flock -n "$RIG_LOCK"; then
    rig_say "board $arch: waiting for the other runs that use $dir, or build it"
    flock "$RIG_LOCK"
  fi
  if [ "$(cat "$dir/stamp" 2>/dev/null)" = "$RIG_ROOTFS_VERSION" ]; then
    flock -s "$RIG_LOCK"
    rig_say "board $arch: root file system cached in $dir"
    return 0
  fi
  rig_say "board $arch: building the board's root file system (about 2 minutes, once per machine) in $dir"
  rig_binfmt
  rm -rf "$dir"
  mkdir -p "$dir" || rig_fail "$dir cannot be made"
  # The kernel's files come from Debian's package, unpacked without its
  # scripts: its initramfs-tools run under qemu-user would take minutes;
  # ours is made below from the same modules in a second.
  mmdebstrap --mode=root --architectures="$arch" --variant=apt \
    --include=systemd-sysv,udev,kmod,busybox-static,libmosquitto1,libsqlite3-0,libcurl4,dma,cron,logrotate,procps \
    --customize-hook='chroot "$1" sh -c "cd /tmp && apt-get download -q linux-image-'"$arch"' \$(apt-cache depends linux-image-'"$arch"' | sed -n \"s/.*Depends: \(linux-image-[0-9].*\)/\1/p\")"' \
    --customize-hook='t=$(mktemp -d) && for d in "$1"/tmp/linux-image-*.deb; do dpkg-deb -x "$d" "$t"; done && cp -a "$t"/boot/. "$1"/boot/ && mkdir -p "$1"/usr/lib/modules && cp -a "$t"/lib/modules/. "$1"/usr/lib/modules/ && rm -rf "$t" "$1"/tmp/linux-image-*.deb' \
    bookworm "$dir/rootfs" >"$dir/mmdebstrap.log" 2>&1 ||
    { tail -20 "$dir/mmdebstrap.log"; rig_fail "the board's root file system ($arch) could not be made"; }
  kver=$(ls "$dir/rootfs/lib/modules" 2>/dev/null | head -1)
  [ -n "$kver" ] || rig_fail "no kernel in the board's root file system"
  # The host's depmod (kmod) indexes the board's modules: without the index
  # the initramfs finds none, and the board never reaches its disk.
  depmod -b "$dir/rootfs" "$kver" >"$dir/depmod.log" 2>&1 ||
    { cat "$dir/depmod.log"; rig_fail "depmod (kmod) could not index the board's kernel modules"; }
  [ -s "$dir/rootfs/lib/modules/$kver/modules.dep" ] ||
    rig_fail "depmod left no index of the board's kernel modules"
  cp "$dir/rootfs/boot/vmlinuz-$kver" "$dir/vmlinuz" || rig_fail "the board's kernel cannot be copied"
  # Every step of these checked: a subshell, so that `set -e` holds in it.
  (
    set -e
    rig_initrd "$dir/rootfs" "$kver" "$dir/initrd.img"
    rig_guest_setup "$dir/rootfs"
  )
  [ $? = 0 ] || rig_fail "the board's initramfs or set-up could not be made in $dir"
  echo "$RIG_ROOTFS_VERSION" >"$dir/stamp.tmp" && mv "$dir/stamp.tmp" "$dir/stamp" ||
    rig_fail "the stamp of the board's root file system cannot be written"
  flock -s "$RIG_LOCK"
  rig_say "board $arch: root file system made in $((SECONDS - start)) s (kernel $kver)"
}

# The initramfs: busybox, the modules for virtio's disk and ext4 (and what
# they need, from modules.dep), an /init that mounts /dev/vda and hands over.
rig_initrd() {
  local root=$1 kver=$2 out=$3 ird m dep
  ird=$(mktemp -d)
  mkdir -p "$ird"/{bin,dev,proc,sys,newroot} "$ird/lib/modules/$kver"
  cp "$root/bin/busybox" "$ird/bin/busybox"
  for a in sh mount umount switch_root modprobe mkdir sleep echo cat poweroff; do
    ln -s busybox "$ird/bin/$a"
  done
  local want=" " queue="$RIG_INITRD_MODULES"
  while [ -n "$queue" ]; do
    set -- $queue
    m=$1
    shift
    queue="$*"
    dep=$(grep -E "/${m//_/[_-]}\.ko(\.[a-z]+)?:" "$root/lib/modules/$kver/modules.dep" || true)
    [ -n "$dep" ] || continue # built in
    case $want in *" ${dep%%:*} "*) continue ;; esac
    want="$want${dep%%:*} "
    for d in ${dep#*:}; do
      d=${d##*/}
      queue="$queue ${d%%.ko*}"
    done
  done
  : >"$ird/lib/modules/$kver/modules.dep"
  for f in $want; do
    mkdir -p "$ird/lib/modules/$kver/$(dirname "$f")"
    cp "$root/lib/modules/$kver/$f" "$ird/lib/modules/$kver/$f"
    grep "^$f:" "$root/lib/modules/$kver/modules.dep" >>"$ird/lib/modules/$kver/modules.dep"
  done
  cat >"$ird/init" <<EOF
#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in $RIG_INITRD_MODULES; do modprobe \$m 2>/dev/null; done
i=0
while [ ! -b /dev/vda ] && [ \$i -lt 300 ]; do sleep 0.1; i=\$((i + 1)); done
mount -t ext4 -o rw /dev/vda /newroot || { echo "rig: the root file system does not mount"; poweroff -f; }
umount /proc /sys
mount --move /dev /newroot/dev
exec switch_root /newroot /sbin/init
EOF
  chmod 755 "$ird/init"
  (set -o pipefail && cd "$ird" && find . | cpio -o -H newc --quiet | gzip -1) >"$out" ||
    rig_fail "the board's initramfs could not be made"
  rm -rf "$ird"
}

# What every board has besides Debian's packages: the fstab, a name, udev's
# link /dev/serial0 (a Raspberry Pi's rule does the same for its UART), no
# login on the console, and the rig's two units, which run what the shared
# folder holds.
rig_guest_setup() {
  local root=$1 uart=ttyAMA0
  echo "/dev/vda / ext4 defaults 0 1" >"$root/etc/fstab"
  echo "orvex-board" >"$root/etc/hostname"
  cat >"$root/etc/udev/rules.d/99-serial0.rules" <<EOF
KERNEL=="$uart", SYMLINK+="serial0", GROUP="dialout", MODE="0660"
EOF
  ln -sf /dev/null "$root/etc/systemd/system/serial-getty@hvc0.service"
  ln -sf /dev/null "$root/etc/systemd/system/serial-getty@$uart.service"
  ln -sf /dev/null "$root/etc/systemd/system/getty@tty1.service"
  cat >"$root/etc/systemd/system/rig.service" <<'EOF'
[Unit]
Description=The rig's look at the board before the guard starts
DefaultDependencies=no
After=local-fs.target systemd-udevd.service
Before=orvex.service multi-user.target
[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/bin/sh -c 'modprobe 9pnet_virtio; mkdir -p /rig; mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 rig /rig && exec /rig/guest/boot'
StandardOutput=journal+console
StandardError=journal+console
[Install]
WantedBy=multi-user.target
EOF
  cat >"$root/etc/systemd/system/rig-agent.service" <<'EOF'
[Unit]
Description=The rig's hand: runs what the host asks
After=rig.service
Requires=rig.service
[Service]
ExecStart=/rig/guest/agent
[Install]
WantedBy=multi-user.target
EOF
  ln -sf ../rig.service "$root/etc/systemd/system/multi-user.target.wants/rig.service"
  ln -sf ../rig-agent.service "$root/etc/systemd/system/multi-user.target.wants/rig-agent.service"
}

# A fresh disk for one run: the cached root file system on ext4, as mke2fs
# makes it (Debian's defaults; the guest mounts it with its fstab's).
rig_disk() {
  rm -f "$1"
  mkfs.ext4 -q -F -L orvex-board -d "$RIG_CACHE/arm64/rootfs" "$1" 3G ||
    rig_fail "the board's disk could not be made"
}

# A TCP port on loopback that nothing listens on now.
rig_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Boots the board from DISK with the shared folder SHARE and the node's
# socket on PORT, the console in SHARE/console.log. Sets RIG_QEMU (its pid).
rig_boot() {
  local disk=$1 share=$2 port=$3 k=$RIG_CACHE/arm64
  mkdir -p "$share/cmd" "$share/out/mail"
  chmod 1777 "$share/out/mail"
  qemu-system-aarch64 -M virt -cpu cortex-a72 -smp 2 -m 1024 \
    -kernel "$k/vmlinuz" -initrd "$k/initrd.img" \
    -append "root=/dev/vda console=hvc0 panic=-1 quiet" \
    -drive "file=$disk,format=raw,if=none,id=disk,cache=unsafe" -device virtio-blk-device,drive=disk \
    -device virtio-serial-device \
    -chardev "file,id=console,path=$share/console.log" -device virtconsole,chardev=console \
    -chardev "socket,id=node,host=127.0.0.1,port=$port,server=on,wait=off,telnet=on" \
    -serial chardev:node \
    -virtfs "local,path=$share,mount_tag=rig,security_model=none,id=rig" \
    -display none -monitor none -no-reboot \
    >>"$share/qemu.log" 2>&1 &
  RIG_QEMU=$!
}

# Waits until the guest's agent runs (it writes out/agent once per boot).
rig_wait_agent() {
  local boot=$1 limit=${2:-600} t=0
  while [ "$(cat "$RIG_SHARE/out/agent" 2>/dev/null)" != "$boot" ]; do
    kill -0 "$RIG_QEMU" 2>/dev/null || return 1
    sleep 0.5
    t=$((t + 1))
    [ $t -lt $((limit * 2)) ] || return 1
  done
}

# Runs a shell script in the guest as root and prints what it wrote; its
# exit status is the script's (124 when it did not end in LIMIT seconds).
rig_run() {
  local script=$1 limit=${2:-300} t=0
  # Named by the moment: a command substitution's counter would not count.
  local n=$RIG_SHARE/cmd/$(date +%s%N)-$BASHPID
  printf '%s\n' "$script" >"$n.tmp" && mv "$n.tmp" "$n.sh"
  while [ ! -e "$n.rc" ]; do
    kill -0 "$RIG_QEMU" 2>/dev/null || { cat "$n.out" 2>/dev/null; return 125; }
    sleep 0.2
    t=$((t + 1))
    [ $t -lt $((limit * 5)) ] || { cat "$n.out" 2>/dev/null; return 124; }
  done
  cat "$n.out"
  return "$(cat "$n.rc")"
}

# Ends the board as a power cut does.
rig_cut() {
  kill -KILL "$RIG_QEMU" 2>/dev/null
  wait "$RIG_QEMU" 2>/dev/null
  RIG_QEMU=
}

# Whether TEXT, what `stty -a` says of a port, shows each FLAG as given:
# "inpck" set, "-inpck" cleared, "speed 9600" its speed. Each is matched as
# a whole word of its own, so "-inpck" never passes for "inpck". Says which
# one is missing.
rig_stty_has() {
  local text=$1 flag words
  shift
  words=$(tr -s ' ;\t\n' '\n' <<<"$text")
  for flag in "$@"; do
    case $flag in
    speed\ *) grep -qE "(^|; )$flag baud;" <<<"$text" ;;
    *) grep -qxF -- "$flag" <<<"$words" ;;
    esac || {
      echo "    no $flag in: $text"
      return 1
    }
  done
}

# One check, one line.
RIG_FAILED=0
rig_check() {
  local what=$1
  shift
  if "$@"; then
    printf 'ok   %s\n' "$what"
  else
    printf 'FAIL %s\n' "$what"
    RIG_FAILED=$((RIG_FAILED + 1))
  fi
}
