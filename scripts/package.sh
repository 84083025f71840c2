#!/usr/bin/env bash
# Builds the Debian packages osrik-tarnwell and osrik-tarnwell-tools (debian/,
# dpkg-buildpackage -b) from a copy of the source tree, checks them with lintian (any error or
# warning fails) and checks the packaged unit's sandbox with systemd-analyze (exposure at most
# 2.5). As root it also installs, upgrades and purges them in a throw-away overlay of this
# machine (packaging/lifecycle-check.sh) and runs the packaged agent under the unit's
# restrictions rebuilt by hand (packaging/sandbox-check.sh). The packages land in build-deb/.
# Usage: scripts/package.sh [--no-lintian]
# TARNWELL_JOBS: parallel compile jobs (default: the number of cores).
# TARNWELL_PACKAGE_DIR: where the copy is built (default /tmp/osrik-tarnwell-package; a fixed
# path lets ccache reuse the objects of an earlier run).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
LINTIAN=1
case "${1:-}" in
  --no-lintian) LINTIAN=0 ;;
  "") ;;
  *) echo "package: unknown option $1" >&2; exit 2 ;;
esac

scripts/deps.sh
need=(dpkg-dev debhelper lintian python3)
missing=()
for p in "${need[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

version=$(dpkg-parsechangelog -l debian/changelog -SVersion)
WORK=${TARNWELL_PACKAGE_DIR:-/tmp/osrik-tarnwell-package}
SRC=$WORK/osrik-tarnwell-$version
rm -rf "$WORK"
mkdir -p "$SRC"
# The tracked and new files as they are now (build trees and ignored files stay out).
git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$SRC"
# The build reads the revision with git: point the copy at this repository.
echo "gitdir: $(git rev-parse --absolute-git-dir)" >"$SRC/.git"

if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR=$WORK
fi
echo "== dpkg-buildpackage -b ($SRC)"
(cd "$SRC" && DEB_BUILD_OPTIONS="parallel=${TARNWELL_JOBS:-$(nproc)} ${DEB_BUILD_OPTIONS:-}" \
  dpkg-buildpackage -b -uc -us >"$WORK/build.log" 2>&1) || {
  tail -n 60 "$WORK/build.log" >&2
  echo "package: the build failed (whole log: $WORK/build.log)" >&2
  exit 1
}
changes=$(ls "$WORK"/osrik-tarnwell_"$version"_*.changes)
mkdir -p build-deb
rm -f build-deb/*.deb
cp "$WORK"/*.deb build-deb/
ls -l build-deb/

status=0
if ((LINTIAN)); then
  echo "== lintian"
  # Errors and warnings fail; the rest (info, pedantic) is shown.
  lintian --display-info --fail-on error,warning "$changes" || status=1
fi

echo "== the packaged unit: systemd-analyze security --offline=yes"
unpacked=$WORK/unpacked
dpkg-deb -x build-deb/osrik-tarnwell_"$version"_*.deb "$unpacked"
unit=$unpacked/lib/systemd/system/osrik-tarnwell.service
# verify looks for the program on this machine: point the unit at the unpacked one.
sed "s|/usr/bin/osrik-tarnwell|$unpacked/usr/bin/osrik-tarnwell|" "$unit" >"$WORK/osrik-tarnwell.service"
systemd-analyze verify --man=no "$WORK/osrik-tarnwell.service" || status=1
systemd-analyze security --offline=yes --root="$unpacked" --threshold=25 "$unit" | tail -n 1 ||
  status=1

if [ "$(id -u)" -eq 0 ]; then
  echo "== install, upgrade, remove, purge"
  packaging/lifecycle-check.sh build-deb/osrik-tarnwell_"$version"_*.deb \
    build-deb/osrik-tarnwell-tools_"$version"_*.deb || status=1
  echo "== the packaged agent under the unit's restrictions"
  dpkg-deb -x build-deb/osrik-tarnwell-tools_"$version"_*.deb "$unpacked"
  packaging/sandbox-check.sh "$unpacked/usr/bin/osrik-tarnwell" \
    "$unpacked/usr/bin/tarnwell-gateway-sim" "$unpacked/usr/bin/tarnwell-device-sim" || status=1
else
  echo "== not root: install/upgrade/purge and sandbox checks skipped"
fi

if ((status)); then echo "package: checks failed" >&2; fi
exit $status
