#!/usr/bin/env bash
# Fetches the SQLCipher amalgamation with `npm pack` (no install scripts run), checks the tarball against the
# sha512 recorded in third_party/sqlcipher.lock, and unpacks only the amalgamation folder into build-deps/.
set -euo pipefail
cd "$(dirname "$0")/.."

lock=third_party/sqlcipher.lock
package=$(sed -n 's/^package=//p' "$lock")
integrity=$(sed -n 's/^integrity=//p' "$lock")
folder=$(sed -n 's/^folder=//p' "$lock")
dest=build-deps/sqlcipher

if [ -f "$dest/sqlite3.c" ] && [ "$(cat "$dest/.integrity" 2>/dev/null)" = "$integrity" ]; then
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent --ignore-scripts "$package" > name.txt < /dev/null)
tarball="$work/$(tail -n 1 "$work/name.txt")"

expected=${integrity#sha512-}
actual=$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)
if [ "$expected" != "$actual" ]; then
  echo "sqlcipher tarball integrity mismatch: expected $expected got $actual" >&2
  exit 1
fi

mkdir -p "$work/x"
tar -xzf "$tarball" -C "$work/x" "package/$folder"
rm -rf "$dest"
mkdir -p "$dest"
cp "$work/x/package/$folder"/* "$dest/"
printf '%s' "$integrity" > "$dest/.integrity"
echo "sqlcipher amalgamation ready in $dest"
