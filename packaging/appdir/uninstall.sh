#!/bin/sh
# Removes what install.sh put in place for the current user, and only that:
#
#   ~/.local/lib/tavo-lorvak/uninstall.sh
#
# Each place is removed only when it is ours (the marked application folder,
# the command that leads into it, the marked desktop entry, the icons and
# metainfo named with the application identifier). Settings and downloads stay.
set -eu
product='product=org.tavo.lorvak.desktop'
id=org.tavo.lorvak.desktop
appdir=$(cd "$(dirname "$0")" && pwd -P)
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
command=$HOME/.local/bin/tavo-lorvak
entry=$data_home/applications/$id.desktop

[ -f "$appdir/tavo-lorvak.bundle" ] && [ ! -L "$appdir/tavo-lorvak.bundle" ] &&
    [ "$(cat "$appdir/tavo-lorvak.bundle")" = "$product
bundle=appdir" ] || { echo "tavo-lorvak: $appdir is not a per-user TAVO Lorvak folder" >&2; exit 1; }

if [ -L "$command" ] && [ "$(readlink "$command")" = "$appdir/bin/tavo-lorvak" ]; then
    rm -f "$command"
fi
if [ -f "$entry" ] && [ ! -L "$entry" ] && grep -qx 'X-TAVO-Lorvak-Bundle=appdir' "$entry"; then
    rm -f "$entry"
fi
for size_dir in "$appdir"/share/icons/hicolor/*/apps; do
    size=$(basename "$(dirname "$size_dir")")
    icon=$data_home/icons/hicolor/$size/apps/$id.png
    [ -f "$icon" ] && [ ! -L "$icon" ] && rm -f "$icon"
done
metainfo=$data_home/metainfo/$id.metainfo.xml
[ -f "$metainfo" ] && [ ! -L "$metainfo" ] && rm -f "$metainfo"
if command -v update-desktop-database >/dev/null 2>&1; then
    update-desktop-database "$data_home/applications" >/dev/null 2>&1 || true
fi
rm -rf "$appdir"
echo "TAVO Lorvak is uninstalled."
