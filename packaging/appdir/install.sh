#!/bin/sh
# Installs TAVO Lorvak for the current user, without any privilege, from the
# unpacked release archive:
#
#   tar -xzf tavo-lorvak-VERSION-linux-ARCH.tar.gz && tavo-lorvak/install.sh
#
# Puts the application folder at ~/.local/lib/tavo-lorvak (which then updates
# itself), the command at ~/.local/bin/tavo-lorvak, and the desktop entry
# (with the tavo-lorvak:// link handler), its icons and metainfo under
# ~/.local/share. Run again to reinstall. ~/.local/lib/tavo-lorvak/uninstall.sh
# removes exactly these.
#
# Nothing that is not ours is ever replaced: when one of these places holds
# something else, the installation stops before it changes anything.
set -eu
product='product=org.tavo.lorvak.desktop'
id=org.tavo.lorvak.desktop
source_dir=$(cd "$(dirname "$0")" && pwd -P)
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
appdir=$HOME/.local/lib/tavo-lorvak
command=$HOME/.local/bin/tavo-lorvak
entry=$data_home/applications/$id.desktop
icons=$data_home/icons/hicolor
metainfo=$data_home/metainfo/$id.metainfo.xml

die() { echo "tavo-lorvak: $*" >&2; exit 1; }
is_our_appdir() {  # is_our_appdir DIR
    [ -d "$1" ] && [ ! -L "$1" ] && [ -f "$1/tavo-lorvak.bundle" ] && [ ! -L "$1/tavo-lorvak.bundle" ] &&
        [ "$(cat "$1/tavo-lorvak.bundle")" = "$product
bundle=appdir" ]
}
is_our_entry() { [ -f "$1" ] && [ ! -L "$1" ] && grep -qx 'X-TAVO-Lorvak-Bundle=appdir' "$1"; }

is_our_appdir "$source_dir" || die "$source_dir is not an unpacked TAVO Lorvak release"
[ -x "$source_dir/bin/tavo-lorvak" ] || die "$source_dir holds no bin/tavo-lorvak"

# Every place is checked before anything changes.
if [ -e "$appdir" ] || [ -L "$appdir" ]; then
    is_our_appdir "$appdir" || die "$appdir exists and is not a TAVO Lorvak folder; nothing was changed"
fi
if [ -e "$command" ] || [ -L "$command" ]; then
    [ -L "$command" ] && [ "$(readlink "$command")" = "$appdir/bin/tavo-lorvak" ] ||
        die "$command exists and is not ours; nothing was changed"
fi
if [ -e "$entry" ] || [ -L "$entry" ]; then
    is_our_entry "$entry" || die "$entry exists and is not ours; nothing was changed"
fi

# The application folder: copied beside its place, then swapped in.
if [ "$source_dir" != "$appdir" ]; then
    mkdir -p "$(dirname "$appdir")"
    fresh=$(mktemp -d "$appdir.install-XXXXXX")
    cp -a "$source_dir/." "$fresh/"
    if [ -e "$appdir" ]; then
        previous=$(mktemp -d "$appdir.previous-XXXXXX")
        mv -T "$appdir" "$previous"
        mv -T "$fresh" "$appdir"
        rm -rf "$previous"
    else
        mv -T "$fresh" "$appdir"
    fi
fi

mkdir -p "$(dirname "$command")" "$(dirname "$entry")" "$(dirname "$metainfo")"
ln -sfn "$appdir/bin/tavo-lorvak" "$command"

# Exec holds the absolute path, quoted as desktop entries require when it
# holds characters other than these (simple launchers read it unquoted).
exec_path="$appdir/bin/tavo-lorvak"
case "$exec_path" in
    *[!A-Za-z0-9/._+-]*)
        exec_path="\"$(printf '%s' "$exec_path" | sed 's/[\\"`$]/\\\\&/g')\"" ;;
esac
escaped=$(printf '%s' "$exec_path" | sed 's/[|&\\]/\\&/g')
sed -e "s|^Exec=.*|Exec=$escaped %u|" "$appdir/share/applications/$id.desktop" >"$entry.tmp"
echo 'X-TAVO-Lorvak-Bundle=appdir' >>"$entry.tmp"
mv -f "$entry.tmp" "$entry"
for size_dir in "$appdir"/share/icons/hicolor/*/apps; do
    size=$(basename "$(dirname "$size_dir")")
    mkdir -p "$icons/$size/apps"
    cp -f "$size_dir/$id.png" "$icons/$size/apps/$id.png"
done
cp -f "$appdir/share/metainfo/$id.metainfo.xml" "$metainfo"

if command -v update-desktop-database >/dev/null 2>&1; then
    update-desktop-database "$data_home/applications" >/dev/null 2>&1 || true
fi
echo "TAVO Lorvak is installed in $appdir; the command is $command."
