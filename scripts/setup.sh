#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need, then fetches the pinned outside
# sources that are not taken from Debian as packages (the SQLCipher amalgamation, libetpan's headers for a benchmark).
# Safe to run again: apt-get skips what is there, and each pinned source is fetched only when missing.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates curl python3
  libasio-dev nlohmann-json3-dev libfmt-dev libssl-dev libcurl4-openssl-dev
  libicu-dev libical-dev libxml2-dev libc-ares-dev libarchive-dev zlib1g-dev libbrotli-dev
  libargon2-dev libstb-dev uuid-dev libpcre2-dev libuchardet-dev media-types libgumbo-dev
  libjpeg-dev libpng-dev python3-vobject python3-pil
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev lld
  libetpan20 xdg-utils gperf minisign
  libgmime-3.0-dev libpython3.11-testsuite
  dovecot-imapd python3-aiosmtpd python3-cryptography dnsmasq-base openssl radicale
  iproute2 nginx-light python3-icalendar python3-recurring-ical-events xandikos
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# npm fetches the SQLCipher amalgamation; some machines carry a Node.js build that bundles npm and conflicts
# with Debian's npm package, so Debian's is asked for only when no npm is on the path.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq < /dev/null
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" < /dev/null
fi

scripts/fetch-sqlcipher.sh
scripts/fetch-libetpan-headers.sh
