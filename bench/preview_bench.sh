#!/usr/bin/env bash
# Requests per second for one 4 KiB file over loopback: the preview server
# against nginx serving the same folder, both measured with
# `wrk -t2 -c2 -d5s` in one run.
#   bench/preview_bench.sh [build-dir]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
server="$build/bench/preview_server"
if [ ! -x "$server" ]; then
  cmake --build "$build" --target preview_server >/dev/null
fi
command -v wrk >/dev/null || { echo "preview_bench: wrk is missing (scripts/install-deps.sh)" >&2; exit 1; }
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
[ -x "$nginx_bin" ] || { echo "preview_bench: nginx is missing (scripts/install-deps.sh)" >&2; exit 1; }

work="$(mktemp -d /tmp/ambrel-preview-bench-XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# nginx workers may run as another user: let them read the site.
chmod 755 "$work"
mkdir -p "$work/site" "$work/nginx"
head -c 4096 /dev/urandom | base64 -w 0 | head -c 4096 > "$work/site/file.txt"
echo "<h1>bench</h1>" > "$work/site/index.html"

# The preview server on a free loopback port.
"$server" "$work/site" 127.0.0.1:0 > "$work/preview.addr" 2> "$work/preview.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/preview.addr" ] && break; sleep 0.05; done
paddr="$(head -n1 "$work/preview.addr")"
[ -n "$paddr" ] || { echo "preview_bench: the preview server did not start" >&2; cat "$work/preview.log" >&2; exit 1; }

# nginx on another free loopback port, in the foreground, with its own files only.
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
  types { text/plain txt; text/html html; }
  server {
    listen 127.0.0.1:$nport;
    root $work/site;
  }
}
CONF
"$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" 2> "$work/nginx/start.log" &
pids+=($!)
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$nport/file.txt" && break
  sleep 0.05
done

rps() { wrk -t2 -c2 -d5s "$1" | awk '/Requests\/sec/ {print $2}'; }
check() { [ "$(curl -s "$1" | wc -c)" = 4096 ] || { echo "preview_bench: $1 did not serve 4096 bytes" >&2; exit 1; }; }
check "http://$paddr/file.txt"
check "http://127.0.0.1:$nport/file.txt"

p="$(rps "http://$paddr/file.txt")"
n="$(rps "http://127.0.0.1:$nport/file.txt")"
echo "4 KiB file over loopback, wrk -t2 -c2 -d5s:"
printf "  preview server: %10s requests/s\n" "$p"
printf "  nginx:          %10s requests/s\n" "$n"
