#!/usr/bin/env bash
# Builds and signs an update package of TAVO Lorvak, and the manifest that the
# update server answers with.
#
#   tools/release/package-release.sh --appdir DIR --version VERSION \
#       --secret-key KEY --base-url URL [--out DIR] [--arch ARCH] \
#       [--notes TEXT] [--pub-date RFC3339] [--legacy]
#
#   --appdir      an installed application directory (bin/tavo-lorvak,
#                 lib/tavo-lorvak/..., share/...)
#   --version     the version being released, a semantic version ("1.2.0")
#   --secret-key  a minisign secret key (made with `minisign -G`); minisign
#                 asks for its password unless it was made with -W
#   --base-url    where the package will be served; the manifest's package
#                 address is this URL followed by the package's file name
#   --out         output folder (default: the current folder)
#   --arch        machine architecture of the build (default: uname -m)
#   --notes       release notes shown to users
#   --legacy      sign the package bytes themselves (minisign -l) instead of
#                 their BLAKE2b hash; for tests of old signatures only
#
# Writes into the output folder:
#   tavo-lorvak-VERSION-linux-ARCH.tar.gz          the application directory
#       as one top-level folder "tavo-lorvak"
#   tavo-lorvak-VERSION-linux-ARCH.tar.gz.minisig  its signature; the trusted
#       comment carries "version:VERSION", which the application requires
#   latest.json   the manifest: version, notes, pub_date and the
#       "linux-ARCH-appdir" platform entry (package address and the base64 of
#       the .minisig file)
# The public key to build the application with (TAVO_UPDATER_PUBKEY) is the
# base64 of the whole public-key file: base64 -w0 minisign.pub
set -euo pipefail

appdir="" version="" secret_key="" base_url="" out="." arch="$(uname -m)" notes="" pub_date=""
legacy=()
while [ $# -gt 0 ]; do
    case "$1" in
        --appdir) appdir="$2"; shift 2 ;;
        --version) version="$2"; shift 2 ;;
        --secret-key) secret_key="$2"; shift 2 ;;
        --base-url) base_url="$2"; shift 2 ;;
        --out) out="$2"; shift 2 ;;
        --arch) arch="$2"; shift 2 ;;
        --notes) notes="$2"; shift 2 ;;
        --pub-date) pub_date="$2"; shift 2 ;;
        --legacy) legacy=(-l); shift ;;
        *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
done
if [ -z "$appdir" ] || [ -z "$version" ] || [ -z "$secret_key" ] || [ -z "$base_url" ]; then
    sed -n '2,20p' "$0" >&2
    exit 2
fi
if [ ! -x "$appdir/bin/tavo-lorvak" ]; then
    echo "$appdir has no executable bin/tavo-lorvak" >&2
    exit 1
fi
if ! [[ "$version" =~ ^v?[0-9]+\.[0-9]+\.[0-9]+([-+][0-9A-Za-z.+-]*)?$ ]]; then
    echo "not a semantic version: $version" >&2
    exit 1
fi
[ -n "$pub_date" ] || pub_date="$(date -u +%Y-%m-%dT%H:%M:%SZ)"

mkdir -p "$out"
name="tavo-lorvak-${version}-linux-${arch}.tar.gz"
package="$out/$name"
# One top-level folder; owners and order fixed so that rebuilds are identical.
tar -C "$appdir" --transform 's,^\.,tavo-lorvak,S' --owner=0 --group=0 --numeric-owner \
    --sort=name -czf "$package" .

trusted="timestamp:$(date -u +%s)"$'\t'"file:${name}"$'\t'"version:${version}"
minisign -S "${legacy[@]}" -s "$secret_key" -m "$package" -x "$package.minisig" \
    -t "$trusted" >/dev/null

signature="$(base64 -w0 "$package.minisig")"
url="${base_url%/}/${name}"
jq -n --arg version "$version" --arg notes "$notes" --arg pub_date "$pub_date" \
    --arg key "linux-${arch}-appdir" --arg url "$url" --arg signature "$signature" \
    '{version: $version, notes: $notes, pub_date: $pub_date,
      platforms: {($key): {url: $url, signature: $signature}}}' >"$out/latest.json"
echo "$package"
