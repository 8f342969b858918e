#!/usr/bin/env bash
# Takes the README's screenshots from the real application: the launcher and
# the platform window on the stand-in platform, in a private X server.
#   scripts/screenshots.sh [build dir] [output dir]
set -euo pipefail
build="${1:-build}"
out="${2:-docs/screenshots}"
app="$(realpath "$build/bin/tavo-lorvak")"
# The stand-in's certificate authority is trusted through a test seam.
grep -q TAVO_TEST_SEAMS:BOOL=ON "$build/CMakeCache.txt" 2>/dev/null ||
    { echo "$build was configured without -DTAVO_TEST_SEAMS=ON: run 'make build' first" >&2; exit 1; }
standin="$(realpath "$build/bin/tavo-standin")"
mkdir -p "$out"
out="$(realpath "$out")"

work=$(mktemp -d -t tavo-shots-XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY="$display"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache"
export XDG_DATA_HOME="$work/home/.local/share" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$XDG_CONFIG_HOME/org.tavo.lorvak.desktop" "$XDG_RUNTIME_DIR" "$HOME/Downloads"
chmod 700 "$XDG_RUNTIME_DIR"

"$standin" --dir "$work/standin" >"$work/ready" 2>/dev/null &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$work/ready" ] && break; sleep 0.1; done
base_url=$(sed -n 's/.*"base_url":"\([^"]*\)".*/\1/p' "$work/ready")
export TAVO_LORVAK_TEST_CA_FILE="$work/standin/ca.pem"
now=$(date +%s)
cat >"$XDG_CONFIG_HOME/org.tavo.lorvak.desktop/desktop-settings.json" <<JSON
{
  "version": 1,
  "active": "$base_url",
  "auto_open": false,
  "servers": [
    {
      "url": "$base_url",
      "label": "Siège — démonstration",
      "last_ok": $((now - 300)),
      "last_latency_ms": 42,
      "last_opened": $((now - 3600))
    }
  ],
  "window": {
    "width": 1200.0,
    "height": 800.0,
    "maximized": false,
    "zoom": 1.0
  }
}
JSON


dbus-run-session -- bash -c '
    "$0" & app=$!
    wait_for() { for _ in $(seq 1 100); do xdotool search --onlyvisible --name "$1" >/dev/null 2>&1 && return 0; sleep 0.2; done; return 1; }
    # Web content is composited: grab the screen and cut the window out of it.
    shoot() {
        local id; id=$(xdotool search --onlyvisible --name "$1" | head -n 1)
        eval "$(xdotool getwindowgeometry --shell "$id")"
        import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$2"
    }
    wait_for "^TAVO Lorvak$"; sleep 25
    shoot "^TAVO Lorvak$" "$1/launcher.png"
    "$0" "tavo-lorvak://open?path=/lorvak/"
    wait_for " — TAVO Lorvak$"; sleep 25
    shoot " — TAVO Lorvak$" "$1/platform.png"
    kill $app
' "$app" "$out"
echo "screenshots in $out"
