#!/usr/bin/env bash
# Builds the Debian package of the gateways: the four programs and vekmqtt's TLS module, the monitor
# site, the systemd units and the example configuration, from a `cmake --install` tree packed with
# dpkg-deb.
#
#   scripts/package.sh [BUILD_DIR]     (default build/release; the .deb is written there)
#
# The version is the one at the top of packaging/deb/changelog.
set -euo pipefail
cd "$(dirname "$0")/.."
umask 022

build=${1:-build/release}
if [ ! -f "$build/CMakeCache.txt" ]; then
  [ "$build" = build/release ] || { echo "$build is not a configured build directory" >&2; exit 1; }
  cmake --preset release
fi
cmake --build "$build" -j "$(nproc)" --target vekweb vekcoap vekmqtt veksim mqtt_tls

deb=packaging/deb
version=$(dpkg-parsechangelog -l "$deb/changelog" -S Version)
arch=$(dpkg --print-architecture)
work=$build/package
stage=$work/vek
rm -rf "$work"
mkdir -p "$stage"

DESTDIR=$PWD/$stage cmake --install "$build" --prefix /usr --strip >/dev/null

doc=$stage/usr/share/doc/vek
install -d "$doc" "$stage/usr/share/lintian/overrides"
install -m 0644 "$deb/copyright" docs/installation.md docs/configuration.md docs/vekmqtt.md "$doc/"
gzip -9n <"$deb/changelog" >"$doc/changelog.Debian.gz"
install -m 0644 "$deb/lintian-overrides" "$stage/usr/share/lintian/overrides/vek"
find "$stage" -type d -exec chmod 0755 {} +

# Shared-library dependencies of the programs, as Debian's own packages declare them;
# dpkg-shlibdeps wants to run beside a debian/control.
mkdir -p "$work/shlibs/debian"
printf 'Source: vek\n\nPackage: vek\nArchitecture: any\n' >"$work/shlibs/debian/control"
bins=()
for p in vekweb vekcoap vekmqtt veksim; do bins+=("$PWD/$stage/usr/bin/$p"); done
bins+=("$PWD/$stage/usr/lib/vek/vek-mqtt-tls.so")
shlibs=$(cd "$work/shlibs" && dpkg-shlibdeps -O "${bins[@]}" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || { echo "dpkg-shlibdeps found no dependencies" >&2; exit 1; }

mkdir -p "$stage/DEBIAN"
size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" -e "s/@SHLIBS@/$shlibs/" \
  "$deb/control.in" >"$stage/DEBIAN/control"
(cd "$stage" && find etc -type f | sort | sed 's|^|/|') >"$stage/DEBIAN/conffiles"
for s in postinst prerm postrm; do install -m 0755 "$deb/$s" "$stage/DEBIAN/$s"; done
(cd "$stage" && find usr lib -type f -print0 | sort -z | xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/conffiles" "$stage/DEBIAN/md5sums"

out=$build/vek_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$out" >/dev/null
echo "$out"
