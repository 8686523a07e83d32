#!/usr/bin/env bash
# The installed program on a desktop: /usr/bin/ambrelnode, run in the
# foreground on a display (Xvfb) with a session bus of its own, finds the
# installed desktop module in the package's module folder and puts its icon
# in the tray (a recording StatusNotifierWatcher sees it register).
#   installed_tray.sh <source dir> <scratch dir>
set -euo pipefail
src="$1" tmp="$2"
mkdir -p "$tmp"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -z "${bus_pid:-}" ] || kill "$bus_pid" 2>/dev/null || true
}
trap cleanup EXIT

# Waits up to $1 seconds for a command to succeed.
wait_for() {
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

exec 3< <(exec Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp 2>/dev/null)
pids+=($!)
read -r -t 20 display <&3 || { echo "Xvfb did not start"; exit 1; }

read -r bus_addr bus_pid < <(dbus-daemon --session --fork --print-address=1 --print-pid=1 | paste -sd' ')
[ -n "$bus_addr" ] || { echo "no session bus"; exit 1; }

/usr/bin/python3 "$src/tests/desktop/desktop_services.py" --log "$tmp/services.log" --session "$bus_addr" --watcher &
pids+=($!)
wait_for 20 grep -qs '"ready"' "$tmp/services.log" || { echo "the desktop services did not start"; exit 1; }

exec 4< <(exec node "$src/tests/support/service-double/server.mjs" --port 0)
pids+=($!)
read -r -t 20 ready <&4 || { echo "the service double did not start"; exit 1; }
service="$(sed 's/.*"url":"\([^"]*\)".*/\1/' <<<"$ready")"

mkdir -p "$tmp/data" "$tmp/site"
echo '<!doctype html><title>installed</title>' >"$tmp/site/index.html"
env -u WAYLAND_DISPLAY DISPLAY=":$display" DBUS_SESSION_BUS_ADDRESS="$bus_addr" HOME="$tmp" \
  GDK_BACKEND=x11 NO_AT_BRIDGE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 \
  /usr/bin/ambrelnode run --server "$service" --stun stun:127.0.0.1:9 --data-dir "$tmp/data" --public-dir "$tmp/site" \
  --preview-addr 127.0.0.1:0 --ui-addr 127.0.0.1:0 --portmap=false --tray=true >"$tmp/node.out" 2>"$tmp/node.err" &
node_pid=$!
pids+=($node_pid)

if wait_for 60 grep -qs '"RegisterStatusNotifierItem"' "$tmp/services.log"; then
  kill -INT "$node_pid"
  wait_for 20 bash -c "! kill -0 $node_pid 2>/dev/null" || true
  exit 0
fi
echo "the installed program showed no tray icon"
sed 's/^/  node: /' "$tmp/node.err" | tail -20
exit 1
