#!/usr/bin/env bash
# The release recipe end to end: builds the release artifacts without test
# seams (tools/release/build-release.sh, in a build folder of its own), signs
# them (package-release.sh), and checks that
#   - no binary of the .deb or of the release archive carries a test seam's
#     name, while the test build's application does (so the search works);
#   - each application folder carries its marker ("deb", "appdir");
#   - as root: the .deb installs into a temporary root with dpkg, and the same
#     package of a later version upgrades it, the package database true;
#   - the per-user installer puts the application, the command, the desktop
#     entry (tavo-lorvak:// handler) and the icons under a temporary HOME,
#     refuses to replace what is not ours, and the uninstaller removes exactly
#     what was installed.
#   release_artifacts_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir="$(realpath "$1")"
build="$(realpath "$2")"
for tool in minisign jq dpkg-deb desktop-file-validate; do
    command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed"; exit 77; }
done
work=$(mktemp -d -t tavo-release-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
seams='TAVO_LORVAK_TEST_'

"$source_dir/tools/release/build-release.sh" --build "$build/release-build" --out "$work/release" \
    >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "the release build"; }
deb=$(ls "$work"/release/*.deb)
version=$(dpkg-deb --field "$deb" Version)

minisign -G -W -p "$work/key.pub" -s "$work/key.sec" >/dev/null
"$source_dir/tools/release/package-release.sh" --appdir "$work/release/tavo-lorvak" --deb "$deb" \
    --version "$version" --secret-key "$work/key.sec" --base-url https://updates.example/ \
    --build "$build" --out "$work/signed" >/dev/null || fail "package-release.sh"
[ "$(jq -r '.platforms | keys | join(" ")' "$work/signed/latest.json")" = \
  "linux-$(uname -m)-appdir linux-$(uname -m)-deb" ] || fail "latest.json platform keys"

# What ships: the .deb's files and the archive's files.
dpkg-deb -x "$work/signed/"*.deb "$work/deb-root"
mkdir "$work/archive" && tar -C "$work/archive" -xzf "$work/signed/"*.tar.gz
for tree in "$work/deb-root" "$work/archive"; do
    found=$(grep -rl -- "$seams" "$tree" || true)
    [ -z "$found" ] || fail "test seams in release files: $found"
    [ -x "$(find "$tree" -path '*/bin/tavo-lorvak' -type f | head -n 1)" ] || fail "no executable in $tree"
done
if [ -x "$build/bin/tavo-lorvak" ] && grep -q '^TAVO_TEST_SEAMS:BOOL=ON$' "$build/CMakeCache.txt"; then
    grep -q -- "${seams}CA_FILE" "$build/bin/tavo-lorvak" || fail "the search finds no seam in the test build"
fi
[ "$(cat "$work/deb-root/usr/lib/tavo-lorvak/tavo-lorvak.bundle")" = \
  "$(printf 'product=org.tavo.lorvak.desktop\nbundle=deb')" ] || fail "the .deb's marker"
[ "$(cat "$work/archive/tavo-lorvak/tavo-lorvak.bundle")" = \
  "$(printf 'product=org.tavo.lorvak.desktop\nbundle=appdir')" ] || fail "the archive's marker"

# The system package in a temporary root with the real package tool (as root):
# installed, then upgraded by the same package re-versioned, as an update does.
if [ "$(id -u)" = 0 ]; then
    root="$work/system"
    mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
    : >"$root/var/lib/dpkg/status"
    sys_dpkg() { dpkg --root="$root" --force-depends "$@" >/dev/null; }
    status() { dpkg-query --admindir="$root/var/lib/dpkg" -W -f '${Version} ${Status}' tavo-lorvak; }
    sys_dpkg --install "$deb" || fail "dpkg --install of the release package"
    [ "$(status)" = "$version install ok installed" ] || fail "package database: $(status)"
    dpkg-deb -R "$deb" "$work/next"
    sed -i "s/^Version: .*/Version: 99.0.0/" "$work/next/DEBIAN/control"
    dpkg-deb --root-owner-group -b "$work/next" "$work/next.deb" >/dev/null
    sys_dpkg --install "$work/next.deb" || fail "dpkg --install of the next version"
    [ "$(status)" = "99.0.0 install ok installed" ] || fail "package database after the update: $(status)"
    cmp "$root/usr/lib/tavo-lorvak/bin/tavo-lorvak" "$work/deb-root/usr/lib/tavo-lorvak/bin/tavo-lorvak" ||
        fail "the installed executable"
    [ "$(cat "$root/usr/lib/tavo-lorvak/tavo-lorvak.bundle")" = \
      "$(printf 'product=org.tavo.lorvak.desktop\nbundle=deb')" ] || fail "the installed marker"
fi

# The per-user installer under a temporary HOME holding files of its own.
export HOME="$work/home"
unset XDG_DATA_HOME
mkdir -p "$HOME/.local/bin" "$HOME/.local/share/applications"
echo 'mine' >"$HOME/.local/bin/other-tool"
echo '[Desktop Entry]' >"$HOME/.local/share/applications/other.desktop"
# Files and links with their content; folders and the desktop's derived mimeinfo.cache aside.
snapshot() { (cd "$HOME" && find . \( -type f -o -type l \) ! -name mimeinfo.cache -printf '%p %y %m %l\n' | sort && find . -type f ! -name mimeinfo.cache -exec md5sum {} + | sort); }
before=$(snapshot)

# Something of another origin where the command goes: refused, nothing changed.
echo 'not ours' >"$HOME/.local/bin/tavo-lorvak"
blocked=$(snapshot)
if "$work/archive/tavo-lorvak/install.sh" >/dev/null 2>&1; then fail "installed over a foreign command"; fi
[ "$(snapshot)" = "$blocked" ] || fail "a refused installation changed files"
rm "$HOME/.local/bin/tavo-lorvak"

"$work/archive/tavo-lorvak/install.sh" >/dev/null || fail "install.sh"
appdir="$HOME/.local/lib/tavo-lorvak"
entry="$HOME/.local/share/applications/org.tavo.lorvak.desktop.desktop"
[ "$(readlink "$HOME/.local/bin/tavo-lorvak")" = "$appdir/bin/tavo-lorvak" ] || fail "the command"
diff -r "$work/archive/tavo-lorvak" "$appdir" >/dev/null || fail "the installed folder differs from the archive"
desktop-file-validate "$entry" || fail "the desktop entry"
grep -qx "Exec=$appdir/bin/tavo-lorvak %u" "$entry" || fail "Exec: $(grep ^Exec "$entry")"
grep -q '^MimeType=x-scheme-handler/tavo-lorvak;' "$entry" || fail "the link handler"
[ -f "$HOME/.local/share/icons/hicolor/256x256/apps/org.tavo.lorvak.desktop.png" ] || fail "icons"
"$work/archive/tavo-lorvak/install.sh" >/dev/null || fail "a second install.sh"

"$appdir/uninstall.sh" >/dev/null || fail "uninstall.sh"
after=$(snapshot)
[ "$after" = "$before" ] || { diff <(echo "$before") <(echo "$after") || true; fail "uninstall left or removed files"; }
echo "release artifacts test passed"
