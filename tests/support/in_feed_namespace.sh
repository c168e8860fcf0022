#!/bin/sh
# Runs a command in a mount and network namespace of its own (root only) whose loopback also carries the
# documentation addresses 198.51.100.7, 198.51.100.8 and 2001:db8::7, and whose /etc/hosts names them feeds.test
# and mirror.test, 2001:db8::7 alone six.test, 198.51.100.7 also moving.test (a test re-points it to loopback in
# place), and loop.test 127.0.0.1: a program under test reaches "public" feed hosts that are really this machine,
# with its outbound address guard left as shipped. BRIMLET_FEED_NAMESPACE=1 tells the test inside where it runs.
set -eu
# Where no namespace can be made (no privilege, a container without it) the case is skipped, not failed.
if ! unshare -mn true 2>/dev/null; then
  echo "[  SKIPPED ] no network and mount namespace can be made here"
  exit 0
fi
exec unshare -mn sh -eu -c '
  ip link set lo up
  ip addr add 198.51.100.7/32 dev lo
  ip addr add 198.51.100.8/32 dev lo
  ip -6 addr add 2001:db8::7/128 dev lo nodad
  hosts=$(mktemp)
  printf "127.0.0.1 localhost\n::1 localhost\n198.51.100.7 feeds.test\n2001:db8::7 feeds.test\n198.51.100.8 mirror.test\n198.51.100.7 moving.test\n2001:db8::7 six.test\n127.0.0.1 loop.test\n" >"$hosts"
  mount --bind "$hosts" /etc/hosts
  BRIMLET_FEED_NAMESPACE=1 exec "$@"
' sh "$@"
