# A desktop for a shell test, sourced: an Xvfb display, a session bus of its
# own, the recording desktop services (with a StatusNotifierWatcher) and the
# service double. Needs $src (the source tree) and $tmp (a scratch folder);
# sets $display, $bus_addr, $service and node_env (the environment a node
# on this desktop runs with), and stops everything when the shell exits.
mkdir -p "$tmp"
world_pids=()
world_cleanup() {
  for p in "${world_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -z "${bus_pid:-}" ] || kill "$bus_pid" 2>/dev/null || true
}
trap world_cleanup EXIT

# Waits up to $1 seconds for a command to succeed.
wait_for() {
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

exec 3< <(exec Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp 2>/dev/null)
world_pids+=($!)
read -r -t 20 display <&3 || { echo "Xvfb did not start"; exit 1; }

read -r bus_addr bus_pid < <(dbus-daemon --session --fork --print-address=1 --print-pid=1 | paste -sd' ')
[ -n "$bus_addr" ] || { echo "no session bus"; exit 1; }

/usr/bin/python3 "$src/tests/desktop/desktop_services.py" --log "$tmp/services.log" --session "$bus_addr" --watcher \
  --no-filemanager &
world_pids+=($!)
wait_for 20 grep -qs '"ready"' "$tmp/services.log" || { echo "the desktop services did not start"; exit 1; }

exec 4< <(exec node "$src/tests/support/service-double/server.mjs" --port 0)
world_pids+=($!)
read -r -t 20 ready <&4 || { echo "the service double did not start"; exit 1; }
service="$(sed 's/.*"url":"\([^"]*\)".*/\1/' <<<"$ready")"

node_env=(env -u WAYLAND_DISPLAY DISPLAY=":$display" DBUS_SESSION_BUS_ADDRESS="$bus_addr" HOME="$tmp"
  GDK_BACKEND=x11 NO_AT_BRIDGE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1)
