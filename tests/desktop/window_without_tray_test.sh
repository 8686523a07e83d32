#!/usr/bin/env bash
# The settings window does not depend on the tray: a node started with
# --tray=false on a desktop shows its page in its own window (not in the
# browser) and puts no icon in the tray; `ambrelnode ui` raises that window,
# and no process on the machine shows the settings key on its command line.
#   window_without_tray_test.sh <source dir> <ambrelnode>
set -euo pipefail
src="$1" bin="$2"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/ambrel-no-tray.$$.XXXXXX")"
source "$src/tests/support/desktop_world.sh"
trap 'world_cleanup; rm -rf "$tmp"' EXIT

mkdir -p "$tmp/data" "$tmp/site" "$tmp/bin"
echo '<!doctype html><title>home</title>' >"$tmp/site/index.html"
# A browser would be a failure here: record any attempt.
printf '#!/bin/sh\necho "$@" >> "%s/browser"\n' "$tmp" >"$tmp/bin/xdg-open"
chmod +x "$tmp/bin/xdg-open"
fail() {
  echo "FAIL: $*"
  for f in node.err ui.out; do [ -f "$tmp/$f" ] && sed "s/^/  $f: /" "$tmp/$f" | tail -15; done
  exit 1
}
windows() { DISPLAY=":$display" xdotool search --onlyvisible --name '^Ambrel Node$' 2>/dev/null || true; }
one_window() { [ "$(windows | wc -l)" -eq 1 ]; }
no_window() { [ -z "$(windows)" ]; }
lost_port() { grep -q 'settings page disabled.*address already in use' "$tmp/node.err" 2>/dev/null; }
window_or_lost_port() { one_window || lost_port; }

for attempt in 1 2 3 4 5; do
  port="$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  flags=(--server "$service" --stun stun:127.0.0.1:9 --data-dir "$tmp/data" --public-dir "$tmp/site"
    --preview-addr 127.0.0.1:0 --ui-addr "127.0.0.1:$port" --portmap=false --tray=false)
  "${node_env[@]}" PATH="$tmp/bin:$PATH" "$bin" run "${flags[@]}" >"$tmp/node.out" 2>"$tmp/node.err" &
  node=$!
  world_pids+=($node)
  wait_for 60 window_or_lost_port || fail "no settings window without the tray"
  lost_port || break
  kill -INT "$node"
  wait "$node" || true
done
lost_port && fail "no free port for the settings page in five tries"
one_window || fail "no settings window without the tray"
grep -q 'opening the browser instead' "$tmp/node.err" && fail "the page went to the browser"
[ -f "$tmp/browser" ] && fail "a browser was started: $(cat "$tmp/browser")"
grep -q RegisterStatusNotifierItem "$tmp/services.log" && fail "a tray icon was registered"

# Put away, then raised by `ambrelnode ui`.
id="$(windows)"
DISPLAY=":$display" xdotool windowunmap --sync "$id"
wait_for 10 no_window || fail "the window could not be put away"
"${node_env[@]}" PATH="$tmp/bin:$PATH" timeout 30 "$bin" ui "${flags[@]}" >"$tmp/ui.out" 2>&1 || fail "ui failed"
grep -q "^Settings page: *http://localhost:$port/?code=[0-9a-f]\{32\}$" "$tmp/ui.out" || fail "ui gave no one-time link"
wait_for 20 one_window || fail "ui did not raise the window"
[ "$(windows)" = "$id" ] || fail "a new window was opened instead of the first one"
[ -f "$tmp/browser" ] && fail "a browser was started: $(cat "$tmp/browser")"

# The key is on no command line (the window's web processes included), and
# not in what the node and ui printed. (grep reads it from the key file, so
# the search itself never puts it on a command line.)
keyfile="$tmp/data/ui_key"
[ "$(tr -d '[:space:]' <"$keyfile" | wc -c)" -eq 32 ] || fail "no settings key"
for f in /proc/[0-9]*/cmdline; do
  if { tr '\0' ' ' <"$f"; } 2>/dev/null | grep -qFf "$keyfile"; then fail "the key is on the command line of $f"; fi
done
grep -qFf "$keyfile" "$tmp/node.out" "$tmp/node.err" "$tmp/ui.out" && fail "the key was printed"

kill -INT "$node"
wait "$node" || fail "the node did not end cleanly"
echo "ok: the settings window without a tray"
