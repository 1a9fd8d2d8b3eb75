#!/usr/bin/env bash
# The Debian package, built from this tree as dpkg-buildpackage builds it, and
# checked with lintian.
#   package_build.sh SOURCE_DIR OUT_DIR [ARCH]
# ARCH (default: this machine's) other than this machine's is a cross build:
# as root, the architecture is added to dpkg and what the build needs of it is
# installed when missing: its cross compiler, libmosquitto-dev:ARCH,
# libcurl4-openssl-dev:ARCH, pkgconf:ARCH, and libstdc++6:ARCH, whose library and symbols file
# dpkg-shlibdeps reads to give the package its dependencies (the cross
# compiler's own copy is no package of ARCH). A multiarch library must have
# the same version for every architecture, so apt may upgrade this machine's
# libc6, libstdc++6 or libssl3 to the versions of the board's. Leaves
# OUT_DIR/orvex_VERSION_ARCH.deb.
set -euo pipefail
source=$(cd "$1" && pwd) out=$2
arch=${3:-$(dpkg --print-architecture)}
host=$(dpkg --print-architecture)
fail() { echo "package: $*" >&2; exit 1; }
for tool in dpkg-buildpackage dh lintian; do
  command -v $tool >/dev/null || fail "needs $tool (apt-get install dpkg-dev debhelper lintian)"
done
if [ "$arch" != "$host" ]; then
  need=("crossbuild-essential-$arch" "libmosquitto-dev:$arch" "libcurl4-openssl-dev:$arch"
    "libsqlite3-dev:$arch" "pkgconf:$arch" "libstdc++6:$arch")
  missing=()
  for p in "${need[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    [ "$(id -u)" = 0 ] || fail "a build for $arch needs ${missing[*]} (as root: make deb installs them)"
    dpkg --print-foreign-architectures | grep -qx "$arch" || dpkg --add-architecture "$arch"
    apt-get update -q >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" >/dev/null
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
# The package's own compiles (ninja -v shows each) carry the hardening that
# debian/rules adds, and no -Werror: a new compiler's warning must not stop
# the build. (Debian's own -Werror=format-security stays.)
compiles=$(grep -E '(^|[ /])[^ ]*(g\+\+|c\+\+)(-[0-9]+)? .* -c [^ ]*\.cpp' "$work/build.log" || true)
[ -n "$compiles" ] || fail "no compile command in the build log"
want=(-fstack-clash-protection -fstack-protector-strong -D_FORTIFY_SOURCE=2)
[ "$arch" = arm64 ] && want+=(-mbranch-protection=standard)
for flag in "${want[@]}"; do
  without=$(grep -c -v -e " $flag " <<<"$compiles" || true)
  [ "$without" = 0 ] || fail "$without compiles without $flag: $(grep -v -m1 -e " $flag " <<<"$compiles")"
done
! grep -q -e ' -Werror ' <<<"$compiles" || fail "a package build compiles with -Werror"
mkdir -p "$out"
deb=$(ls "$work"/orvex_*_"$arch".deb)
# The debug symbols ship on purpose, next to the package (see debian/rules).
dbgsym=$(ls "$work"/orvex-dbgsym_*_"$arch".*deb 2>/dev/null) ||
  fail "no debug symbols package (orvex-dbgsym) was built"
cp "$deb" "$dbgsym" "$out/"
# Every page the installed documentation links to by name is there, as
# named (not compressed away behind another name).
mkdir "$work/root"
dpkg-deb -x "$deb" "$work/root"
doc=$work/root/usr/share/doc/orvex
for page in "$doc"/*.md; do
  for target in $(grep -o '](\([^):#]*\))' "$page" | sed 's/^](\(.*\))$/\1/' | sort -u); do
    [ -f "$doc/$target" ] || fail "$(basename "$page") links to $target, which the package does not hold"
  done
done
[ -f "$doc/README.md" ] || fail "no README.md in /usr/share/doc/orvex"
# Clean, but for the overrides the package explains.
lintian --fail-on error,warning --info "$deb" "$dbgsym" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log"; fail "lintian"; }
echo "package: $out/$(basename "$deb") $out/$(basename "$dbgsym")"
