#!/usr/bin/env bash
# Builds the release artifacts of TAVO Lorvak in a build folder of their own,
# configured without any test seam (TAVO_TEST_SEAMS=OFF) and without tests:
#
#   tools/release/build-release.sh --build DIR --out DIR [-- CMAKE OPTIONS…]
#
# Writes into the output folder:
#   tavo-lorvak_VERSION_ARCH.deb   the system package (bundle type "deb")
#   tavo-lorvak/                   the per-user application folder (bundle type
#                                  "appdir") with its install.sh and
#                                  uninstall.sh, ready for package-release.sh
# Extra CMake options (for example -DTAVO_UPDATER_PUBKEY=… or
# -DTAVO_OPEN_SERVER=…) follow "--".
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
build="" out=""
while [ $# -gt 0 ]; do
    case "$1" in
        --build) build="$2"; shift 2 ;;
        --out) out="$2"; shift 2 ;;
        --) shift; break ;;
        *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
done
if [ -z "$build" ] || [ -z "$out" ]; then
    sed -n '2,15p' "$0" >&2
    exit 2
fi

cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVO_GUI=ON \
    -DBUILD_TESTING=OFF "$@" -DTAVO_TEST_SEAMS=OFF >/dev/null
grep -q '^TAVO_TEST_SEAMS:BOOL=OFF$' "$build/CMakeCache.txt" ||
    { echo "the release build must not honour test seams" >&2; exit 1; }
cmake --build "$build" --target tavo-lorvak tavo_bridge_extension tavo-icons

mkdir -p "$out"
out="$(cd "$out" && pwd)"
work=$(mktemp -d -t tavo-release-XXXXXX)
trap 'rm -rf "$work"' EXIT

# The system package: its application folder is marked "deb" by the install rules.
cpack --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; exit 1; }
cp "$work"/cpack/*.deb "$out/"

# The per-user folder: the same files, the desktop integration inside it for
# install.sh to put in place, and its own marker.
DESTDIR="$work/stage" cmake --install "$build" --prefix /usr >/dev/null
"$source_dir/tools/release/assemble-appdir.sh" "$work/stage" "$out/tavo-lorvak"
echo "$out"
