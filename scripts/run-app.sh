#!/usr/bin/env bash
# Runs the freshly built application.
set -euo pipefail
build="${1:-build}"
app="$build/bin/tavo-lorvak"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "TAVO Lorvak needs a graphical display (none found in DISPLAY or WAYLAND_DISPLAY)."
    echo "On a machine without one, run it inside a virtual display:"
    echo "    xvfb-run -a dbus-run-session -- $app"
    exit 1
fi
exec "$app"
