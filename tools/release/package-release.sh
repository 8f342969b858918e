#!/usr/bin/env bash
# Signs the update packages of a TAVO Lorvak release and writes the manifest
# that the update server answers with.
#
#   tools/release/package-release.sh --appdir DIR --deb FILE --version VERSION \
#       --secret-key KEY --base-url URL [--build DIR] [--out DIR] [--arch ARCH] \
#       [--notes TEXT] [--pub-date RFC3339] [--legacy]
#
#   --appdir      the per-user application folder made by build-release.sh
#                 (marked "appdir": bin/tavo-lorvak, lib/, share/, install.sh…)
#   --deb         the Debian package made by build-release.sh (tavo-lorvak, of
#                 the same version)
#   --version     the version being released; checked with the application's
#                 own semantic-version rules (tavo-version-check)
#   --secret-key  a minisign secret key (made with `minisign -G`); minisign
#                 asks for its password unless it was made with -W
#   --base-url    where the packages will be served; each package address in
#                 the manifest is this URL followed by the package's file name
#   --build       a build folder of this project holding bin/tavo-version-check
#                 (default: build/ of the source folder)
#   --out         output folder (default: the current folder)
#   --arch        machine architecture of the build (default: uname -m)
#   --notes       release notes shown to users
#   --legacy      sign the package bytes themselves (minisign -l) instead of
#                 their BLAKE2b hash; for tests of old signatures only
#
# Writes into the output folder:
#   tavo-lorvak-VERSION-linux-ARCH.tar.gz   the application folder as one
#       top-level folder "tavo-lorvak", and its .minisig signature
#   tavo-lorvak_VERSION_ARCH.deb            the Debian package, and its .minisig
#   latest.json   the manifest: version, notes, pub_date and the platform
#       entries "linux-ARCH-appdir" and "linux-ARCH-deb" (package address and
#       the base64 of the .minisig file)
# Each trusted comment carries "version:VERSION", which the application requires.
# The public key to build the application with (TAVO_UPDATER_PUBKEY) is the
# base64 of the whole public-key file: base64 -w0 minisign.pub
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"

appdir="" deb="" version="" secret_key="" base_url="" out="." arch="$(uname -m)" notes=""
pub_date="" build="$source_dir/build"
legacy=()
while [ $# -gt 0 ]; do
    case "$1" in
        --appdir) appdir="$2"; shift 2 ;;
        --deb) deb="$2"; shift 2 ;;
        --version) version="$2"; shift 2 ;;
        --secret-key) secret_key="$2"; shift 2 ;;
        --base-url) base_url="$2"; shift 2 ;;
        --build) build="$2"; shift 2 ;;
        --out) out="$2"; shift 2 ;;
        --arch) arch="$2"; shift 2 ;;
        --notes) notes="$2"; shift 2 ;;
        --pub-date) pub_date="$2"; shift 2 ;;
        --legacy) legacy=(-l); shift ;;
        *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
done
if [ -z "$appdir" ] || [ -z "$deb" ] || [ -z "$version" ] || [ -z "$secret_key" ] ||
    [ -z "$base_url" ]; then
    sed -n '2,24p' "$0" >&2
    exit 2
fi
die() { echo "$*" >&2; exit 1; }

check="$build/bin/tavo-version-check"
[ -x "$check" ] || die "$check is missing: build the target tavo-version-check first (or pass --build)"
plain_version="$("$check" "$version")" || die "refused: $version"

marker=$'product=org.tavo.lorvak.desktop\nbundle='
[ -x "$appdir/bin/tavo-lorvak" ] || die "$appdir has no executable bin/tavo-lorvak"
[ "$(cat "$appdir/tavo-lorvak.bundle" 2>/dev/null)" = "${marker}appdir" ] ||
    die "$appdir is not marked as a per-user application folder (tavo-lorvak.bundle)"
[ -f "$deb" ] || die "$deb is missing"
fields="$(dpkg-deb --field "$deb" Package Version)" || die "$deb is not a Debian package"
[ "$fields" = "$(printf 'Package: tavo-lorvak\nVersion: %s' "$plain_version")" ] ||
    die "$deb is not tavo-lorvak $plain_version: $fields"
deb_marker="$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/lib/tavo-lorvak/tavo-lorvak.bundle)" ||
    die "$deb carries no application folder marker"
[ "$deb_marker" = "${marker}deb" ] || die "$deb is not marked as the system package"
[ -n "$pub_date" ] || pub_date="$(date -u +%Y-%m-%dT%H:%M:%SZ)"

mkdir -p "$out"
archive_name="tavo-lorvak-${version}-linux-${arch}.tar.gz"
deb_name="tavo-lorvak_${plain_version}_${arch}.deb"
# One top-level folder; owners and order fixed so that rebuilds are identical.
tar -C "$appdir" --transform 's,^\.,tavo-lorvak,S' --owner=0 --group=0 --numeric-owner \
    --sort=name -czf "$out/$archive_name" .
if [ "$(realpath "$deb")" != "$(realpath -m "$out/$deb_name")" ]; then
    cp "$deb" "$out/$deb_name"
fi

sign() {  # sign FILE → the base64 of its .minisig
    local name
    name="$(basename "$1")"
    minisign -S "${legacy[@]}" -s "$secret_key" -m "$1" -x "$1.minisig" \
        -t "timestamp:$(date -u +%s)"$'\t'"file:${name}"$'\t'"version:${version}" >/dev/null
    base64 -w0 "$1.minisig"
}
archive_signature="$(sign "$out/$archive_name")"
deb_signature="$(sign "$out/$deb_name")"

jq -n --arg version "$version" --arg notes "$notes" --arg pub_date "$pub_date" \
    --arg appdir_key "linux-${arch}-appdir" --arg appdir_url "${base_url%/}/${archive_name}" \
    --arg appdir_signature "$archive_signature" \
    --arg deb_key "linux-${arch}-deb" --arg deb_url "${base_url%/}/${deb_name}" \
    --arg deb_signature "$deb_signature" \
    '{version: $version, notes: $notes, pub_date: $pub_date,
      platforms: {($appdir_key): {url: $appdir_url, signature: $appdir_signature},
                  ($deb_key): {url: $deb_url, signature: $deb_signature}}}' >"$out/latest.json"
echo "$out/$archive_name"
echo "$out/$deb_name"
