#!/usr/bin/env bash
# Installs what the project needs and is missing: Debian packages listed in
# deps/apt-packages.txt and the npm packages pinned in package-lock.json.
# Cheap when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

want=()
while read -r pkg; do
    pkg="${pkg%%#*}"
    pkg="${pkg//[[:space:]]/}"
    [ -n "$pkg" ] || continue
    # A Node.js that came from elsewhere satisfies the need for nodejs/npm.
    case "$pkg" in
        nodejs) command -v node >/dev/null 2>&1 && continue ;;
        npm) command -v npm >/dev/null 2>&1 && continue ;;
    esac
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
        want+=("$pkg")
    fi
done < deps/apt-packages.txt

if [ "${#want[@]}" -gt 0 ]; then
    echo "Installing Debian packages: ${want[*]}"
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${want[@]}"
fi

if [ -f package-lock.json ]; then
    stamp=node_modules/.package-lock.json
    if [ ! -f "$stamp" ] || [ package-lock.json -nt "$stamp" ]; then
        echo "Installing npm packages from package-lock.json"
        npm ci --no-audit --no-fund --loglevel=error
    fi
fi
