#!/usr/bin/env bash
# The per-user installation end to end, under a temporary HOME: the release
# folder (assembled from this build) installed with install.sh, the installed
# application started from ~/.local/bin, an update to 1.2.0 published by
# package-release.sh on the loopback stand-in platform, announced by the
# banner and accepted by a click; the application replaces its own folder and
# restarts from the same path; the desktop entry still opens tavo-lorvak://
# links; uninstall.sh then removes exactly what was installed.
#   appdir_update_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir="$(realpath "$1")"
build="$(realpath "$2")"
for tool in Xvfb dbus-run-session xdotool xdg-open minisign jq dpkg-deb import convert; do
    command -v "$tool" >/dev/null || { echo "SKIPPED: $tool is not installed"; exit 77; }
done
grep -q '^TAVO_TEST_SEAMS:BOOL=ON$' "$build/CMakeCache.txt" ||
    { echo "SKIPPED: the build does not honour the test seams"; exit 77; }

. "$(dirname "$0")/session.sh" tavo-appdir
fail() { echo "FAIL: $*" >&2; [ -f "$work/app.log" ] && tail -n 20 "$work/app.log" >&2; exit 1; }

# Version 1.1.0 as built, and 1.2.0: the same files and one more.
DESTDIR="$work/stage" cmake --install "$build" --prefix /usr >/dev/null
"$source_dir/tools/release/assemble-appdir.sh" "$work/stage" "$work/v1/tavo-lorvak"
cp -a "$work/v1/tavo-lorvak" "$work/v2"
echo 1.2.0 >"$work/v2/share/tavo-lorvak-release.txt"
mkdir -p "$work/deb/DEBIAN" "$work/deb/usr/lib"
cp -a "$work/v2" "$work/deb/usr/lib/tavo-lorvak"
printf 'product=org.tavo.lorvak.desktop\nbundle=deb\n' >"$work/deb/usr/lib/tavo-lorvak/tavo-lorvak.bundle"
printf 'Package: tavo-lorvak\nVersion: 1.2.0\nArchitecture: all\nMaintainer: TAVO <t@example.org>\nDescription: test\n' \
    >"$work/deb/DEBIAN/control"
dpkg-deb --root-owner-group --build "$work/deb" "$work/tavo-lorvak_1.2.0.deb" >/dev/null

private_desktop
mkdir -p "$HOME/.local/share/applications" "$work/updates"
echo '[Desktop Entry]' >"$HOME/.local/share/applications/other.desktop"
start_standin --update-dir "$work/updates"

minisign -G -W -p "$work/key.pub" -s "$work/key.sec" >/dev/null
"$source_dir/tools/release/package-release.sh" --appdir "$work/v2" --deb "$work/tavo-lorvak_1.2.0.deb" \
    --version 1.2.0 --secret-key "$work/key.sec" --base-url "${base_url}updates/" --build "$build" \
    --out "$work/updates" --notes "Nouvelle version." >/dev/null || fail "package-release.sh"

"$work/v1/tavo-lorvak/install.sh" >/dev/null || fail "install.sh"
appdir="$HOME/.local/lib/tavo-lorvak"
[ -x "$HOME/.local/bin/tavo-lorvak" ] || fail "the command"

export TAVO_APP_URL="$base_url"
export TAVO_LORVAK_TEST_UPDATER_PUBKEY="$(base64 -w0 "$work/key.pub")"
export appdir work

dbus-run-session -- bash -c '
    set -euo pipefail
    fail() { echo "FAIL: $*" >&2; tail -n 20 "$work/app.log" >&2 || true; exit 1; }
    "$HOME/.local/bin/tavo-lorvak" >"$work/app.log" 2>&1 &
    app=$!
    # No server saved: the stand-in comes from TAVO_APP_URL and opens by itself.
    id=$(wait_window " — TAVO Lorvak$") || fail "the platform window did not open"
    [ "$(readlink -f /proc/$app/exe)" = "$appdir/bin/tavo-lorvak" ] || fail "not the installed copy"

    # The silent check 8 s after start: the banner (dark blue, bottom right).
    eval "$(xdotool getwindowgeometry --shell "$id")"
    for _ in $(seq 1 60); do
        import -window "$id" "$work/shot.png" 2>/dev/null || true
        pixel=$(convert "$work/shot.png" -format "%[pixel:p{$((WIDTH - 24)),$((HEIGHT - 24))}]" info: 2>/dev/null || true)
        [[ "$pixel" == "srgb(11,40,84)" ]] && break
        sleep 0.5
    done
    [[ "$pixel" == "srgb(11,40,84)" ]] || fail "no update banner (pixel $pixel)"
    # "Mettre à jour" is the rightmost button of the banner.
    xdotool mousemove --window "$id" $((WIDTH - 66)) $((HEIGHT - 52)) click 1

    # The folder is replaced, the application restarts (same process, new windows).
    for _ in $(seq 1 150); do
        [ -f "$appdir/share/tavo-lorvak-release.txt" ] && break
        sleep 0.2
    done
    [ -f "$appdir/share/tavo-lorvak-release.txt" ] || fail "the update was not installed"
    for _ in $(seq 1 150); do
        new=$(xdotool search --onlyvisible --name "TAVO Lorvak$" 2>/dev/null | grep -vx "$id" | head -n 1 || true)
        [ -n "$new" ] && break
        sleep 0.2
    done
    if [ -z "$new" ]; then
        for w in $(xdotool search --name . 2>/dev/null); do echo "$w $(xdotool getwindowname "$w" 2>/dev/null)"; done >&2
        ls -la /proc/$app/exe >&2 || true
        fail "the application did not come back after the update"
    fi
    kill -0 "$app" || fail "the application ended"
    # The same process, once it has executed the new file.
    for _ in $(seq 1 50); do
        [ "$(readlink -f /proc/$app/exe)" = "$appdir/bin/tavo-lorvak" ] && break
        sleep 0.2
    done
    [ "$(readlink -f /proc/$app/exe)" = "$appdir/bin/tavo-lorvak" ] || fail "restarted from elsewhere"

    # The restarted launcher opens the platform by itself; a link is handled after that.
    for _ in $(seq 1 300); do
        xdotool search --onlyvisible --name " — TAVO Lorvak$" 2>/dev/null | grep -vqx "$id" && break
        sleep 0.2
    done
    sleep 1
    # The desktop entry still opens links, in the running application.
    xdg-open "tavo-lorvak://open?path=/lorvak/controle/" >"$work/xdg-open.log" 2>&1 &
    if ! wait_window "^Contrôler un fichier — TAVO Lorvak$" >/dev/null; then
        for w in $(xdotool search --name . 2>/dev/null); do echo "$w $(xdotool getwindowname "$w" 2>/dev/null)"; done >&2
        cat "$work/xdg-open.log" >&2
        ps -ef | grep -v grep | grep tavo-lorvak >&2 || true
        fail "the link did not open"
    fi
    kill "$app"
    wait "$app" 2>/dev/null || true
' || fail "the session"

[ ! -e "$HOME/.cache/org.tavo.lorvak.desktop/updates" ] || fail "a download was left in the cache"
find "$HOME/.local/lib" -maxdepth 1 -name 'tavo-lorvak.*' | grep -q . && fail "leftovers beside the folder"
"$appdir/uninstall.sh" >/dev/null || fail "uninstall.sh"
[ ! -e "$appdir" ] && [ ! -e "$HOME/.local/bin/tavo-lorvak" ] &&
    [ ! -e "$HOME/.local/share/applications/org.tavo.lorvak.desktop.desktop" ] || fail "uninstall left files"
[ -f "$HOME/.local/share/applications/other.desktop" ] || fail "uninstall removed a file that was not ours"
echo "per-user install, update and uninstall passed"
