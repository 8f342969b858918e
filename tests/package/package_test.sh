#!/usr/bin/env bash
# Builds the package, unpacks it into a temporary root (dpkg -x), and checks the
# installed tree: the desktop entry and the metainfo validate, the installed
# executable runs and opens the stand-in platform (which needs the web-process
# extension to be found where it was installed), and a tavo-lorvak:// link
# opened with xdg-open starts the installed application on that page.
set -euo pipefail
build="$(realpath "$2")"  # $1: the source folder
for tool in Xvfb dbus-run-session xdotool dpkg xdg-open desktop-file-validate appstreamcli; do
    command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed"; exit 77; }
done

. "$(dirname "$0")/session.sh" tavo-package

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/*.deb)
info=$(dpkg-deb --field "$deb" Package Version)
[ "$info" = "$(printf 'Package: tavo-lorvak\nVersion: 1.1.0')" ] || fail "package name and version: $info"
# French spell checking in the platform's text fields needs the dictionary.
depends=$(dpkg-deb --field "$deb" Depends)
case ", $depends," in *", hunspell-fr,"* | *", hunspell-fr "*) ;; *) fail "hunspell-fr not in Depends: $depends" ;; esac
dpkg -x "$deb" "$work/root"
root="$work/root"

# The installed tree.
for f in usr/lib/tavo-lorvak/bin/tavo-lorvak usr/bin/tavo-lorvak \
         usr/share/applications/org.tavo.lorvak.desktop.desktop \
         usr/share/metainfo/org.tavo.lorvak.desktop.metainfo.xml \
         usr/share/icons/hicolor/32x32/apps/org.tavo.lorvak.desktop.png \
         usr/share/icons/hicolor/128x128/apps/org.tavo.lorvak.desktop.png \
         usr/share/icons/hicolor/256x256/apps/org.tavo.lorvak.desktop.png; do
    [ -e "$root/$f" ] || fail "missing $f"
done
ls "$root"/usr/lib/tavo-lorvak/lib/tavo-lorvak/web-extensions/*.so >/dev/null ||
    fail "missing the web-process extension"
icon_type=$(file "$root/usr/share/icons/hicolor/256x256/apps/org.tavo.lorvak.desktop.png")
[[ "$icon_type" == *"256 x 256"* ]] || fail "icon size: $icon_type"
desktop-file-validate "$root/usr/share/applications/org.tavo.lorvak.desktop.desktop" ||
    fail "desktop entry"
grep -q "^MimeType=x-scheme-handler/tavo-lorvak;" \
    "$root/usr/share/applications/org.tavo.lorvak.desktop.desktop" || fail "scheme handler"
appstreamcli validate --no-net "$root/usr/share/metainfo/org.tavo.lorvak.desktop.metainfo.xml" ||
    fail "metainfo"

# A private display, bus and home; the stand-in platform on loopback.
private_desktop
start_standin
export TAVO_APP_URL="$base_url"

# The scheme handler as a desktop would see it: the package's applications
# folder first in XDG_DATA_DIRS, its command on PATH.
update-desktop-database "$root/usr/share/applications"
export XDG_DATA_DIRS="$root/usr/share:/usr/share"
export PATH="$root/usr/bin:$PATH"


dbus-run-session -- bash -c '
    set -euo pipefail
    # No server saved yet: the stand-in comes from TAVO_APP_URL, the launcher
    # checks it and opens the platform by itself.
    xdg-open "tavo-lorvak://open?path=/lorvak/controle/" >/dev/null 2>&1 &
    id=$(wait_window "^Contrôler un fichier — TAVO Lorvak$") ||
        { echo "FAIL: xdg-open did not start the installed application on /lorvak/controle/" >&2; exit 1; }
    pid=$(xdotool getwindowpid "$id")
    [ "$(readlink -f "/proc/$pid/exe")" = "$(readlink -f "$1/usr/lib/tavo-lorvak/bin/tavo-lorvak")" ] ||
        { echo "FAIL: the running application is not the installed one" >&2; exit 1; }
    kill "$pid"
' bash "$root"
echo "package test passed"
