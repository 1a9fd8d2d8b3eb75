#!/usr/bin/env bash
# A board's build on this machine: cross-compiled with Debian's cross
# toolchain and multiarch libraries, its tests run under qemu-user.
#   cross_test.sh SOURCE_DIR ARCH [BUILD_DIR]     ARCH: arm64 or armhf
# As root it installs what is missing and registers the emulator with
# binfmt_misc, which the tests need for every program they start. The tests
# of the package and of the system are this machine's own and are left out.
set -euo pipefail
source=$(cd "$1" && pwd) arch=$2 build=${3:-$source/build-$2}
fail() { echo "cross: $*" >&2; exit 1; }
case $arch in
  arm64) triplet=aarch64-linux-gnu qemu=aarch64 ;;
  armhf) triplet=arm-linux-gnueabihf qemu=arm ;;
  *) fail "ARCH is arm64 or armhf, not $arch" ;;
esac
need=("crossbuild-essential-$arch" "libmosquitto-dev:$arch" "libcurl4-openssl-dev:$arch"
  "libsqlite3-dev:$arch" "libgtest-dev:$arch" "libstdc++6:$arch" "pkgconf:$arch" qemu-user-static
  binfmt-support)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  [ "$(id -u)" = 0 ] || fail "needs ${missing[*]} (as root: make cross installs them)"
  dpkg --add-architecture "$arch"
  apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null
fi
# The programs the tests start are the board's too: the kernel must hand
# them to qemu.
if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null ||
    fail "binfmt_misc cannot be mounted here; the tests start programs of the board"
fi
if [ ! -e /proc/sys/fs/binfmt_misc/qemu-$qemu ]; then
  update-binfmts --enable "qemu-$qemu" >/dev/null 2>&1 || true
  [ -e /proc/sys/fs/binfmt_misc/qemu-$qemu ] || fail "qemu-$qemu cannot be registered with binfmt_misc"
fi
cmake -S "$source" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$source/cmake/toolchains/$triplet.cmake" >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}"
ctest --test-dir "$build" --output-on-failure -j "${JOBS:-$(nproc)}" -E '^(package|system|deploy_build)$'
