#!/usr/bin/env bash
# start-mail-peers.sh WORKDIR PORT_BASE -- fresh Dovecot (IMAP) and aiosmtpd (SMTP) servers on loopback for the
# integration tests. Ports: PORT_BASE+43 IMAP (plain, STARTTLS), +93 IMAPS, +94 IMAPS without CONDSTORE (on
# 127.0.0.2), +87 SMTP (STARTTLS), +65 SMTPS, +32 CalDAV/CardDAV over HTTPS (Radicale), +33 a second
# CalDAV/CardDAV server over HTTPS (Xandikos behind nginx, which reaches it on +34).
# Leaves WORKDIR/imap.env, WORKDIR/smtp.env, WORKDIR/dav.env and WORKDIR/xandikos.env (hosts, ports, users, TLS_CA)
# for the tests to read.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
W=${1:?usage: start-mail-peers.sh WORKDIR PORT_BASE}
BASE=${2:?usage: start-mail-peers.sh WORKDIR PORT_BASE}
# A run that was killed may have left servers behind: stop them before wiping their folder.
[ -d "$W" ] && "$HERE/stop-peers.sh" "$W" imap smtp dav xandikos-tls xandikos >/dev/null 2>&1 || true
rm -rf "$W"
mkdir -p "$W"
# The servers outlive this script: they must not hold its output open, or CTest waits for them to end.
start() {
  local name=$1; shift
  if ! env "$@" > "$W/start-$name.log" 2>&1 < /dev/null; then
    cat "$W/start-$name.log" >&2
    exit 1
  fi
}
start imap IMAP_PORT=$((BASE + 43)) IMAPS_PORT=$((BASE + 93)) IMAPS_PLAIN_PORT=$((BASE + 94)) "$HERE/start-imap.sh" "$W"
start smtp SMTP_PORT=$((BASE + 87)) SMTPS_PORT=$((BASE + 65)) "$HERE/start-smtp.sh" "$W"
start dav DAV_PORT=$((BASE + 32)) DAV_TLS=1 "$HERE/start-dav.sh" "$W"
start xandikos XANDIKOS_PORT=$((BASE + 33)) XANDIKOS_BACKEND_PORT=$((BASE + 34)) "$HERE/start-xandikos.sh" "$W"
echo "mail peers ready in $W"
