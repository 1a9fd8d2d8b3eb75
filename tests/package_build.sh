#!/usr/bin/env bash
# The Debian package, built from this tree as dpkg-buildpackage builds it, and
# checked with lintian.
#   package_build.sh SOURCE_DIR OUT_DIR [ARCH]
# ARCH (default: this machine's) other than this machine's is a cross build:
# as root, the architecture, its cross compiler, libmosquitto-dev:ARCH and
# pkgconf:ARCH are installed when missing. Leaves OUT_DIR/orvex_VERSION_ARCH.deb.
set -euo pipefail
source=$(cd "$1" && pwd) out=$2
arch=${3:-$(dpkg --print-architecture)}
host=$(dpkg --print-architecture)
fail() { echo "package: $*" >&2; exit 1; }
for tool in dpkg-buildpackage dh lintian; do
  command -v $tool >/dev/null || fail "needs $tool (apt-get install dpkg-dev debhelper lintian)"
done
if [ "$arch" != "$host" ]; then
  triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
  # The cross compiler, the board's libraries and pkg-config's wrapper for them.
  need=("crossbuild-essential-$arch" "libmosquitto-dev:$arch" "libsqlite3-dev:$arch" "pkgconf:$arch")
  if ! command -v "$triplet-g++" >/dev/null || ! command -v "$triplet-pkg-config" >/dev/null ||
    ! dpkg-query -W "libmosquitto-dev:$arch" >/dev/null 2>&1 ||
    ! dpkg-query -W "libsqlite3-dev:$arch" >/dev/null 2>&1; then
    [ "$(id -u)" = 0 ] || fail "a build for $arch needs ${need[*]}"
    dpkg --add-architecture "$arch"
    apt-get update -q >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}" >/dev/null
  fi
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The tree as git has it (committed and new files, nothing ignored), so a
# build directory inside the checkout is never packed.
mkdir "$work/orvex"
(cd "$source" && git ls-files -z --cached --others --exclude-standard |
  xargs -0 cp --parents -t "$work/orvex") 2>/dev/null ||
  fail "cannot copy the tree (a git checkout is needed)"
cross=()
[ "$arch" = "$host" ] || cross=(-a"$arch" -Pcross,nocheck)
(cd "$work/orvex" && dpkg-buildpackage -b -us -uc "${cross[@]}" >"$work/build.log" 2>&1) ||
  { tail -40 "$work/build.log"; fail "dpkg-buildpackage failed"; }
mkdir -p "$out"
deb=$(ls "$work"/orvex_*_"$arch".deb)
cp "$deb" "$out/"
# Clean, but for the overrides the package explains.
lintian --fail-on error,warning --info "$deb" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log"; fail "lintian"; }
echo "package: $out/$(basename "$deb")"
