#!/usr/bin/env bash
# The tray and the settings window under a virtual display with a private
# session bus and a recording tray host: Activate to the page drawn, and the
# resident memory of the process with the tray, the window open and closed.
#   bench/desktop_gui_bench.sh [build-dir]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"
bench="$build/bench/desktop_gui_bench"
module="$build/src/app/libambrelnode-desktop.so"
work="$(mktemp -d)"
cleanup() { kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"; }
pids=()
trap cleanup EXIT

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -1 "$work/display")"
eval "$(dbus-daemon --session --fork --print-address=1 --print-pid=1 | { read -r a; read -r p; echo "export DBUS_SESSION_BUS_ADDRESS='$a'; buspid=$p"; })"
pids+=("$buspid")
/usr/bin/python3 "$here/tests/desktop/desktop_services.py" --log "$work/services.log" \
  --session "$DBUS_SESSION_BUS_ADDRESS" --watcher --no-filemanager &
pids+=($!)
for _ in $(seq 100); do grep -q ready "$work/services.log" 2>/dev/null && break; sleep 0.1; done
mkdir -p "$work/site"
printf '<!doctype html><title>settings</title><h1>Settings</h1><p>%s</p>' "$(head -c 20000 /dev/zero | tr '\0' x)" >"$work/site/index.html"
/usr/bin/python3 -m http.server --bind 127.0.0.1 --directory "$work/site" 0 >"$work/http.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q port "$work/http.log" 2>/dev/null && break; sleep 0.1; done
port="$(grep -o 'port [0-9]*' "$work/http.log" | head -1 | cut -d' ' -f2)"
WEBKIT_DISABLE_COMPOSITING_MODE=1 GDK_BACKEND=x11 NO_AT_BRIDGE=1 ${BENCH_WRAP:-} \
  "$bench" "$module" "http://127.0.0.1:$port/index.html"
