#!/usr/bin/env bash
# Starts the loopback stand-in platform and the application together, with a
# throwaway configuration, download folder and certificate authority that
# exist only for this run. Nothing of the user's own settings is touched.
set -euo pipefail
build="${1:-build}"
app="$build/bin/tavo-lorvak"
standin="$build/bin/tavo-standin"
for f in "$app" "$standin"; do
    [ -x "$f" ] || { echo "missing $f: run 'make build' first" >&2; exit 1; }
done
# The stand-in's certificate authority is trusted through a test seam.
grep -q TAVO_TEST_SEAMS:BOOL=ON "$build/CMakeCache.txt" 2>/dev/null ||
    { echo "$build was configured without -DTAVO_TEST_SEAMS=ON: run 'make build' first" >&2; exit 1; }
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "The demo needs a graphical display. Without one: xvfb-run -a make demo" >&2
    exit 1
fi

work=$(mktemp -d -t tavo-demo-XXXXXX)
standin_pid=""
cleanup() {
    [ -n "$standin_pid" ] && kill "$standin_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/config" "$work/Downloads"
"$standin" --dir "$work/standin" --update-dir "$work/updates" >"$work/ready" 2>"$work/standin.log" &
standin_pid=$!
for _ in $(seq 1 100); do
    [ -s "$work/ready" ] && break
    sleep 0.1
done
[ -s "$work/ready" ] || { cat "$work/standin.log" >&2; exit 1; }
base_url=$(sed -n 's/.*"base_url":"\([^"]*\)".*/\1/p' "$work/ready")
ca_file=$(sed -n 's/.*"ca_file":"\([^"]*\)".*/\1/p' "$work/ready")
echo "Stand-in platform: $base_url (its authority is trusted for this run only)"
echo "Downloads of this run go to $work/Downloads"

printf 'XDG_DOWNLOAD_DIR="%s"\n' "$work/Downloads" >"$work/config/user-dirs.dirs"
export XDG_CONFIG_HOME="$work/config"
export TAVO_APP_URL="$base_url"
export TAVO_LORVAK_TEST_CA_FILE="$ca_file"
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-run-session >/dev/null; then
    dbus-run-session -- "$app"
else
    "$app"
fi
