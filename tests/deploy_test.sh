#!/usr/bin/env bash
# The deployment build as the README gives it: a build directory of its own,
# Release, no tests, and GoogleTest hidden as on a board that lacks it; then
# an install into a staging directory and the uninstall.
#   deploy_test.sh SOURCE_DIR [TOOLCHAIN_FILE]
# JOBS in the environment: the build's parallel jobs (default: one per core).
set -euo pipefail
source=$1 toolchain=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "deploy test: $*" >&2; exit 1; }

cmake -S "$source" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEX_TESTS=OFF \
  ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >"$work/log" 2>&1 ||
  { cat "$work/log"; fail "configure failed"; }
cmake --build "$work/build" -j "${JOBS:-$(nproc)}" >"$work/log" 2>&1 ||
  { cat "$work/log"; fail "build failed"; }
DESTDIR=$work/stage cmake --install "$work/build" >/dev/null || fail "install failed"
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$work/build/CMakeCache.txt")
for program in orvex pigeon orvex-node-sim orvexctl; do
  [ -x "$work/stage$prefix/bin/$program" ] || fail "bin/$program is missing"
done
[ -f "$work/stage$prefix/lib/systemd/system/orvex.service" ] || fail "the unit is missing"
DESTDIR=$work/stage cmake --build "$work/build" --target uninstall >/dev/null || fail "uninstall failed"
left=$(find "$work/stage" -mindepth 1 | head -5)
[ -z "$left" ] || fail "the uninstall left $left"
echo "deploy test: ok"
