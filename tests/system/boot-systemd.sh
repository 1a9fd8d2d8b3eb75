#!/usr/bin/env bash
# Boot a real systemd as PID 1 in a systemd-nspawn container on a host whose
# own PID 1 is not systemd, run a command inside it, tear it down. The system
# tests (system_test.sh) run on it; it is the workplace's boot script, kept
# here so that the tests never depend on a copy outside the repository.
#
#   boot-systemd.sh [all] [-- CMD...]  rootfs (from the cached tarball), boot, run CMD, teardown
#   boot-systemd.sh rootfs             (re)lay a fresh rootfs from the cache (builds the cache once)
#   boot-systemd.sh up                 boot the rootfs in the background, wait for systemd
#   boot-systemd.sh exec CMD...        run CMD inside the running container (all its namespaces)
#   boot-systemd.sh down               halt the container and wait for it
#
# Environment:
#   SD_DIR      work folder: rootfs, cached tarball, logs (default /var/tmp/orvex-systemd)
#   SD_MACHINE  container name (default orvex-sys)
#   SD_MIRROR   Debian archive for debootstrap (default: the one this machine's apt uses)
#   SD_PREPARE  a host-side script run as "$SD_PREPARE ROOTFS" after the rootfs is laid, before boot
#   SD_REBUILD=1  debootstrap again even if the cached tarball exists
#   SD_EXTRA    more systemd-nspawn options (e.g. "--bind=/dev/pts/5:/dev/serial0")
# Each step prints "step NAME: N.NN s". Idempotent: a rerun lays the rootfs anew,
# a container left running from an earlier run is halted first.
set -euo pipefail

SD_DIR=${SD_DIR:-/var/tmp/orvex-systemd}
SD_MACHINE=${SD_MACHINE:-orvex-sys}
ROOTFS=$SD_DIR/rootfs
RUN=$SD_DIR/run            # pid file, console log
# The Debian archive this machine's apt already uses.
MIRROR=${SD_MIRROR:-$( (grep -h '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2}'
  grep -h '^deb ' /etc/apt/sources.list 2>/dev/null | awk '{print $2}') | grep -v security | head -n 1 || true)}
PACKAGES=systemd,systemd-sysv,dbus,logrotate,socat,dma,cron,libmosquitto1,libsqlite3-0,procps,less
# The cached tarball is the one for this list: a list that grows (a library
# the package now depends on) builds a new one instead of a rootfs without it.
CACHE=$SD_DIR/cache/bookworm-base-$(printf %s "$PACKAGES" | sha1sum | cut -c1-8).tar.zst

mkdir -p "$SD_DIR/cache" "$RUN"

now() { date +%s.%N; }
timed() { # timed NAME CMD...: run CMD, print how long it took
  local name=$1 t0 t1 rc=0
  shift
  t0=$(now)
  "$@" || rc=$?
  t1=$(now)
  printf 'step %s: %.2f s%s\n' "$name" "$(echo "$t1 - $t0" | bc)" "$([ $rc = 0 ] || echo " (exit $rc)")" >&2
  return $rc
}

need() {
  local missing=()
  command -v systemd-nspawn >/dev/null || missing+=(systemd-container)
  command -v debootstrap >/dev/null || missing+=(debootstrap)
  command -v zstd >/dev/null || missing+=(zstd)
  command -v bc >/dev/null || missing+=(bc)
  if [ ${#missing[@]} -gt 0 ]; then
    apt-get update -q >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null
  fi
}

nspawn_pid() { # the pid of our systemd-nspawn, if it still runs
  local pid
  [ -s "$RUN/nspawn.pid" ] || return 1
  pid=$(cat "$RUN/nspawn.pid")
  # (until it has exec'd, the process is still the launching shell)
  grep -qs -e systemd-nspawn -e "$ROOTFS" /proc/"$pid"/cmdline || return 1
  echo "$pid"
}

# nspawn puts the container into "payload" and itself into "supervisor" under
# the cgroup it is started in, and leaves both behind. Start it in a cgroup of
# its own in the two writable hierarchies (name=systemd and the unified one),
# so that two containers never share one and teardown can remove it.
CGROUPS="/sys/fs/cgroup/systemd/sd-$SD_MACHINE /sys/fs/cgroup/unified/sd-$SD_MACHINE"
cgroups_remove() {
  local cg
  for cg in $CGROUPS; do
    [ -d "$cg" ] && find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null || true
  done
}

leader_pid() { # the container's PID 1, seen from the host
  local np child
  np=$(nspawn_pid) || return 1
  for child in $(cat /proc/"$np"/task/*/children 2>/dev/null); do
    # PID 1 of its own PID namespace
    if awk '/^NSpid:/ { exit !($NF == 1) }' /proc/"$child"/status 2>/dev/null; then
      echo "$child"
      return 0
    fi
  done
  return 1
}

build_cache() {
  local tmp=$SD_DIR/rootfs.debootstrap
  rm -rf "$tmp"
  nice -n 19 debootstrap --variant=minbase --include=$PACKAGES bookworm "$tmp" "$MIRROR" \
    >"$RUN/debootstrap.log" 2>&1 || { tail -20 "$RUN/debootstrap.log" >&2; return 1; }
  # What the image needs to boot as a container of its own.
  echo "$SD_MACHINE" >"$tmp/etc/hostname"
  tar -C "$tmp" --numeric-owner -cf - . | zstd -q -T4 -o "$CACHE.part"
  mv "$CACHE.part" "$CACHE"
  rm -rf "$tmp"
}

lay_rootfs() {
  if [ "${SD_REBUILD:-0}" = 1 ] || [ ! -s "$CACHE" ]; then
    timed rootfs-build build_cache
  fi
  rm -rf "$ROOTFS"
  mkdir -p "$ROOTFS"
  timed rootfs-extract sh -c "zstd -q -d -c '$CACHE' | tar -C '$ROOTFS' --numeric-owner -xf -"
  echo "$SD_MACHINE" >"$ROOTFS/etc/hostname"
  if [ -n "${SD_PREPARE:-}" ]; then
    timed prepare "$SD_PREPARE" "$ROOTFS"
  fi
}

boot() {
  local pid state i np
  # --register=no and --keep-unit: there is no machined nor a systemd to ask for a
  # scope on this host. --private-network: the container sees only its own lo.
  # setsid: a session and process group of its own. The double fork leaves
  # nspawn an orphan: the container's processes are no descendants of the
  # calling shell (a stopped process in them must not look like a stopped job).
  cgroups_remove
  rm -f "$RUN/nspawn.pid"
  # shellcheck disable=SC2086
  (
    for cg in $CGROUPS; do mkdir -p "$cg" && echo $BASHPID >"$cg/cgroup.procs"; done
    setsid systemd-nspawn --boot --directory="$ROOTFS" --machine="$SD_MACHINE" \
      --register=no --keep-unit --private-network --settings=no --console=read-only \
      ${SD_EXTRA:-} >"$RUN/console.log" 2>&1 </dev/null &
    echo $! >"$RUN/nspawn.pid"
  )
  np=$(cat "$RUN/nspawn.pid")
  # Wait for the container's systemd to finish booting (at most 60 s).
  for i in $(seq 1 600); do
    if pid=$(leader_pid) && [ -S /proc/"$pid"/root/run/systemd/private ]; then
      state=$(nsenter -t "$pid" -a systemctl is-system-running --wait 2>/dev/null) || true
      case $state in
        running | degraded) echo "container $SD_MACHINE: $state (leader pid $pid)" >&2; return 0 ;;
      esac
    fi
    [ -d /proc/$np ] || { echo "systemd-nspawn ended:" >&2; tail -20 "$RUN/console.log" >&2; return 1; }
    sleep 0.1
  done
  echo "container did not finish booting in 60 s" >&2
  return 1
}

in_container() { # run CMD in all namespaces of the container's PID 1
  local pid
  pid=$(leader_pid) || { echo "no container running" >&2; return 1; }
  nsenter -t "$pid" -a --wdns=/ env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    TERM=dumb SYSTEMD_PAGER= SYSTEMD_COLORS=0 HOME=/root LANG=C.UTF-8 "$@"
}

halt() {
  local pid i
  pid=$(nspawn_pid) || {
    rm -f "$RUN/nspawn.pid" "/run/systemd/nspawn/propagate/$SD_MACHINE" 2>/dev/null
    rm -rf "/run/systemd/nspawn/propagate/$SD_MACHINE"
    cgroups_remove
    return 0
  }
  # One SIGTERM: nspawn asks the container's systemd to halt (SIGRTMIN+4).
  kill -TERM "$pid"
  for i in $(seq 1 300); do
    [ -d /proc/"$pid" ] || break
    sleep 0.1
  done
  if [ -d /proc/"$pid" ]; then
    echo "container did not halt in 30 s; killing its process group" >&2
    kill -KILL -- -"$pid" 2>/dev/null || true
  fi
  rm -f "$RUN/nspawn.pid"
  # nspawn refuses to remove its propagation directory where /run is no tmpfs.
  rm -rf "/run/systemd/nspawn/propagate/$SD_MACHINE"
  cgroups_remove
}

cmd=${1:-all}
[ $# -gt 0 ] && shift
case $cmd in
  rootfs) need; halt; lay_rootfs ;;
  up) need; halt; timed boot boot ;;
  exec) in_container "$@" ;;
  down) timed teardown halt ;;
  all)
    need
    [ "${1:-}" = -- ] && shift
    halt
    lay_rootfs
    trap 'timed teardown halt' EXIT
    timed boot boot
    rc=0
    if [ $# -gt 0 ]; then
      timed run in_container "$@" || rc=$?
    fi
    exit $rc
    ;;
  *) sed -n '2,20p' "$0" >&2; exit 2 ;;
esac
