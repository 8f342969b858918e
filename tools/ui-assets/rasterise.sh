#!/usr/bin/env bash
# Renders the launcher page's images from their SVG sources into ui/assets/.
# Each PNG is drawn at twice the largest size the page shows it, so it stays
# sharp at a scale factor of 2. Needs rsvg-convert (Debian: librsvg2-bin).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="$here/../../ui/assets"
mkdir -p "$out"
render() { rsvg-convert --width "$2" --height "$2" --output "$out/$1.png" "$here/$1.svg"; }
render app-icon 256      # shown at 88 px in the splash ring, 64 px in the brand column
render tavo-mark 96      # shown at 32 px
render halden-prow 64    # shown at 28 px
