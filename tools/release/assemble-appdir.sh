#!/usr/bin/env bash
# Makes the per-user application folder (bundle type "appdir") out of an
# installed tree (DESTDIR=STAGE cmake --install BUILD --prefix /usr):
#
#   tools/release/assemble-appdir.sh STAGE OUT
#
# OUT becomes the application folder: bin/, lib/, the desktop integration
# under share/ for install.sh to put in place, install.sh and uninstall.sh,
# and the marker naming the bundle type.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
stage="$1" appdir="$2"
[ -x "$stage/usr/lib/tavo-lorvak/bin/tavo-lorvak" ] || { echo "$stage holds no installed application" >&2; exit 1; }
rm -rf "$appdir"
mkdir -p "$(dirname "$appdir")"
cp -a "$stage/usr/lib/tavo-lorvak" "$appdir"
mkdir -p "$appdir/share"
cp -a "$stage/usr/share/applications" "$stage/usr/share/icons" "$stage/usr/share/metainfo" \
    "$appdir/share/"
install -m 0755 "$source_dir/packaging/appdir/install.sh" "$source_dir/packaging/appdir/uninstall.sh" \
    "$appdir/"
printf 'product=org.tavo.lorvak.desktop\nbundle=appdir\n' >"$appdir/tavo-lorvak.bundle"
