#!/usr/bin/env bash
# Fetches libetpan's C headers for the IMAP parser benchmark's comparison (bench/imap_parser). Debian's
# libetpan-dev cannot be installed beside libcurl4-openssl-dev (it pulls in libcurl4-gnutls-dev), so the set-up
# installs only the runtime library libetpan20 and this script downloads the -dev package with apt-get, checks it
# against the SHA256 recorded below, and unpacks only its include/ folder into build-deps/libetpan/ (git-ignored,
# never committed). Failure here is not fatal to the set-up: the benchmark then runs without its peer.
set -euo pipefail
cd "$(dirname "$0")/.."

package=libetpan-dev
version=1.9.4-3.1
sha256=267f3a10f5659356e9e599213ea95b3e192b6ffd8accbb20ca7a4a90f26fa746
dest=build-deps/libetpan

if [ -f "$dest/include/libetpan/libetpan.h" ] && [ "$(cat "$dest/.sha256" 2>/dev/null)" = "$sha256" ]; then
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"   # apt-get download drops privileges to _apt where it can
if ! (cd "$work" && apt-get download -qq "$package=$version" < /dev/null >/dev/null 2>&1); then
  echo "libetpan headers: could not download $package $version; bench_imap_parser will run without its peer" >&2
  exit 0
fi
deb=$(ls "$work"/*.deb)
actual=$(sha256sum "$deb" | cut -d' ' -f1)
if [ "$actual" != "$sha256" ]; then
  echo "libetpan headers: $package checksum mismatch: expected $sha256 got $actual" >&2
  exit 1
fi

mkdir -p "$work/x"
dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work/x" ./usr/include
rm -rf "$dest"
mkdir -p "$dest"
cp -r "$work/x/usr/include" "$dest/include"
printf '%s' "$sha256" > "$dest/.sha256"
echo "libetpan headers ready in $dest/include"
