#!/usr/bin/env bash
# A second `run` on the settings folder of a node that is running brings the
# first node's settings window up (through its settings server and the tray
# module's window) and ends at once; the first keeps its one window.
#   second_run_test.sh <source dir> <ambrelnode>
set -euo pipefail
src="$1" bin="$2"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/ambrel-second-run.$$.XXXXXX")"
source "$src/tests/support/desktop_world.sh"
trap 'world_cleanup; rm -rf "$tmp"' EXIT

mkdir -p "$tmp/data" "$tmp/site"
echo '<!doctype html><title>home</title>' >"$tmp/site/index.html"
fail() {
  echo "FAIL: $*"
  for f in node1.err node2.out; do [ -f "$tmp/$f" ] && sed "s/^/  $f: /" "$tmp/$f" | tail -15; done
  exit 1
}
windows() { DISPLAY=":$display" xdotool search --onlyvisible --name '^Ambrel Node$' 2>/dev/null || true; }
one_window() { [ "$(windows | wc -l)" -eq 1 ]; }
no_window() { [ -z "$(windows)" ]; }

# The settings server needs a fixed port both runs name. A free port found
# here can be taken by another test before the node binds it: then the node
# says so and this starts it again on another one.
lost_port() { grep -q 'settings page disabled.*address already in use' "$tmp/node1.err" 2>/dev/null; }
window_or_lost_port() { one_window || lost_port; }
for attempt in 1 2 3 4 5; do
  port="$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  flags=(--server "$service" --stun stun:127.0.0.1:9 --data-dir "$tmp/data" --public-dir "$tmp/site"
    --preview-addr 127.0.0.1:0 --ui-addr "127.0.0.1:$port" --portmap=false --tray=true)
  "${node_env[@]}" "$bin" run "${flags[@]}" >"$tmp/node1.out" 2>"$tmp/node1.err" &
  first=$!
  world_pids+=($first)
  wait_for 60 window_or_lost_port || fail "the first node opened no settings window"
  lost_port || break
  kill -INT "$first"
  wait "$first" || true
  wait_for 10 no_window || fail "the window of a run that lost its port stayed"
done
lost_port && fail "no free port for the settings page in five tries"
one_window || fail "the first node opened no settings window"
id="$(windows)"
DISPLAY=":$display" xdotool windowunmap --sync "$id"
wait_for 10 no_window || fail "the window could not be put away"

"${node_env[@]}" timeout 30 "$bin" run "${flags[@]}" >"$tmp/node2.out" 2>&1 || fail "the second run did not end with status 0"
grep -qx 'Ambrel Node is already running.' "$tmp/node2.out" || fail "the second run did not say the node runs"
grep -q "^Settings: *http://localhost:$port/?code=[0-9a-f]\{32\}$" "$tmp/node2.out" || fail "the second run did not give the settings address"
wait_for 20 one_window || fail "the first node's window did not come up"
[ "$(windows)" = "$id" ] || fail "a new window was opened instead of the first one"
kill -0 "$first" || fail "the first node ended"

kill -INT "$first"
wait "$first" || fail "the first node did not end cleanly"
echo "ok: the second run raised the first node's window"
