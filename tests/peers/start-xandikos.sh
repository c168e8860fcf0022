#!/usr/bin/env bash
# start-xandikos.sh WORKDIR -- throwaway Xandikos CalDAV/CardDAV server on loopback, a second DAV server beside
# Radicale. Xandikos serves one principal and checks no logins, so nginx stands in front of it as a deployment
# would: HTTPS with the peers' certificate (made here when WORKDIR/tls/ has none) and Basic logins from an
# htpasswd file it reads at every request, so a test may add a user while the server runs.
# Env: XANDIKOS_PORT (10233, HTTPS), XANDIKOS_BACKEND_PORT (10234, plain HTTP, reached only by nginx).
# Users: alice/alicepw, bob/bobpw; every user sees the same principal, /alice/, with the calendar home
# /alice/calendars/ and the address book home /alice/contacts/.
# Writes WORKDIR/xandikos.pid, WORKDIR/xandikos-tls.pid and WORKDIR/xandikos.env; stop with
# stop-peers.sh WORKDIR xandikos-tls xandikos.
set -euo pipefail
W=${1:?usage: start-xandikos.sh WORKDIR}
PORT=${XANDIKOS_PORT:-10233}; BACKEND=${XANDIKOS_BACKEND_PORT:-10234}; BIND=127.0.0.1
command -v xandikos >/dev/null && command -v nginx >/dev/null ||
  { echo "xandikos or nginx is not installed: run scripts/setup.sh" >&2; exit 1; }
mkdir -p "$W"; W=$(cd "$W" && pwd); X=$W/xandikos
mkdir -p "$X/data" "$X/nginx/tmp" "$W/tls"
if [ ! -s "$W/tls/cert.pem" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 7 -subj /CN=localhost \
    -addext subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1 \
    -keyout "$W/tls/key.pem" -out "$W/tls/cert.pem" 2>/dev/null
fi
printf 'alice:{PLAIN}alicepw\nbob:{PLAIN}bobpw\n' > "$X/users"
for port in $PORT $BACKEND; do
  # A server left behind on the port would take the requests meant for this one.
  if (exec 3<>/dev/tcp/$BIND/$port) 2>/dev/null; then echo "port $port is already in use" >&2; exit 1; fi
done
cat > "$X/nginx/nginx.conf" <<CONF
daemon off;
user root;
worker_processes 2;
pid $X/nginx/nginx.pid;
error_log $X/nginx/error.log;
events { worker_connections 128; }
http {
  # Who asked what, for tests that count the requests a pass sends.
  log_format dav '\$remote_user \$request_method \$http_depth \$uri';
  access_log $X/nginx/access.log dav;
  client_body_temp_path $X/nginx/tmp;
  proxy_temp_path $X/nginx/tmp;
  client_max_body_size 64m;
  server {
    listen $BIND:$PORT ssl;
    ssl_certificate $W/tls/cert.pem;
    ssl_certificate_key $W/tls/key.pem;
    location / {
      auth_basic "DAV";
      auth_basic_user_file $X/users;
      proxy_pass http://$BIND:$BACKEND;
      proxy_http_version 1.1;
      proxy_set_header Host \$http_host;
      proxy_set_header Authorization "";
      proxy_buffering off;
      proxy_request_buffering off;
    }
  }
}
CONF
rm -f "$W/xandikos.pid" "$W/xandikos-tls.pid"
nohup xandikos -d "$X/data" --defaults --current-user-principal /alice/ -l $BIND -p "$BACKEND" \
  > "$X/xandikos.log" 2>&1 < /dev/null &
backend_pid=$!
echo $backend_pid > "$W/xandikos.pid"
nohup nginx -p "$X/nginx" -e "$X/nginx/error.log" -c "$X/nginx/nginx.conf" > "$X/nginx/stdout.log" 2>&1 < /dev/null &
front_pid=$!
echo $front_pid > "$W/xandikos-tls.pid"
# A loaded machine can take many seconds to start Python, so the wait is by the clock, not by tries.
SECONDS=0
until [ $SECONDS -ge 60 ]; do
  (exec 3<>/dev/tcp/$BIND/$BACKEND) 2>/dev/null && (exec 3<>/dev/tcp/$BIND/$PORT) 2>/dev/null && break
  kill -0 $backend_pid 2>/dev/null && kill -0 $front_pid 2>/dev/null || break
  sleep 0.05
done
if ! (exec 3<>/dev/tcp/$BIND/$BACKEND) 2>/dev/null || ! (exec 3<>/dev/tcp/$BIND/$PORT) 2>/dev/null; then
  echo "xandikos or its nginx failed:" >&2; cat "$X/xandikos.log" "$X/nginx/error.log" >&2 2>/dev/null
  exit 1
fi
cat > "$W/xandikos.env" <<ENV
DAV_URL=https://$BIND:$PORT
DAV_PORT=$PORT
DAV_USERS_FILE=$X/users
DAV_USERS_PASSWORD_PREFIX={PLAIN}
DAV_PRINCIPAL=/alice/
DAV_CALENDAR_HOME=/alice/calendars/
DAV_BOOK_HOME=/alice/contacts/
TLS_CA=$W/tls/cert.pem
DAV_ACCESS_LOG=$X/nginx/access.log
ENV
echo "xandikos: https://$BIND:$PORT/ (principal /alice/)"
