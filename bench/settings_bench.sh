#!/usr/bin/env bash
# The settings page server under load: requests per second for GET /api/state
# and for the static script /app.js with `wrk -t2 -c2 -d5s`, beside nginx
# serving the same app.js in the same run; and the server's memory (resident
# set) idle and right after the load.
#   bench/settings_bench.sh [build-dir]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
server="$build/bench/settings_server"
if [ ! -x "$server" ]; then
  cmake --build "$build" --target settings_server >/dev/null
fi
command -v wrk >/dev/null || { echo "settings_bench: wrk is missing (scripts/install-deps.sh)" >&2; exit 1; }
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
[ -x "$nginx_bin" ] || { echo "settings_bench: nginx is missing (scripts/install-deps.sh)" >&2; exit 1; }

work="$(mktemp -d /tmp/ambrel-settings-bench-XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
mkdir -p "$work/settings" "$work/public" "$work/static" "$work/nginx"
chmod 700 "$work/settings"
# A small site, so the state document lists a few files.
for i in 1 2 3 4 5; do echo "<p>page $i</p>" > "$work/public/page$i.html"; done
echo "<h1>bench</h1>" > "$work/public/index.html"

"$server" "$work/settings" "$work/public" > "$work/ui.addr" 2> "$work/ui.log" &
spid=$!
pids+=($spid)
for _ in $(seq 200); do [ -s "$work/ui.addr" ] && break; sleep 0.05; done
read -r uaddr key < "$work/ui.addr" || true
[ -n "${uaddr:-}" ] || { echo "settings_bench: the settings server did not start" >&2; cat "$work/ui.log" >&2; exit 1; }
curl -s -H "Host: $uaddr" "http://$uaddr/app.js" > "$work/static/app.js"
size="$(wc -c < "$work/static/app.js")"
[ "$size" -gt 1000 ] || { echo "settings_bench: app.js was not served" >&2; exit 1; }

nport="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { text/javascript js; }
  server {
    listen 127.0.0.1:$nport;
    root $work/static;
    add_header Cache-Control no-store;
  }
}
CONF
"$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" 2> "$work/nginx/start.log" &
pids+=($!)
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$nport/app.js" && break
  sleep 0.05
done

rss() { awk '/VmRSS/ {print $2}' "/proc/$spid/status"; }
rps() { wrk -t2 -c2 -d5s "$@" | awk '/Requests\/sec/ {print $2}'; }

idle="$(rss)"
s="$(rps -H "Host: $uaddr" -H "X-Ambrelnode-Key: $key" "http://$uaddr/api/state")"
a="$(rps -H "Host: $uaddr" "http://$uaddr/app.js")"
loaded="$(rss)"
n="$(rps "http://127.0.0.1:$nport/app.js")"
echo "settings page server over loopback, wrk -t2 -c2 -d5s (app.js is $size bytes):"
printf "  GET /api/state:        %10s requests/s\n" "$s"
printf "  GET /app.js:           %10s requests/s\n" "$a"
printf "  nginx, same app.js:    %10s requests/s\n" "$n"
printf "  memory (VmRSS): idle %s KiB, after the load %s KiB\n" "$idle" "$loaded"
