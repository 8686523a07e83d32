#!/usr/bin/env bash
# The installed program on a desktop: /usr/bin/ambrelnode, run in the
# foreground on a display with a session bus of its own, finds the installed
# desktop module in the package's module folder and puts its icon in the
# tray (a recording StatusNotifierWatcher sees it register).
#   installed_tray.sh <source dir> <scratch dir>
set -euo pipefail
src="$1" tmp="$2"
source "$src/tests/support/desktop_world.sh"

mkdir -p "$tmp/data" "$tmp/site"
echo '<!doctype html><title>installed</title>' >"$tmp/site/index.html"
"${node_env[@]}" /usr/bin/ambrelnode run --server "$service" --stun stun:127.0.0.1:9 --data-dir "$tmp/data" \
  --public-dir "$tmp/site" --preview-addr 127.0.0.1:0 --ui-addr 127.0.0.1:0 --portmap=false --tray=true \
  >"$tmp/node.out" 2>"$tmp/node.err" &
node_pid=$!
world_pids+=($node_pid)

if wait_for 60 grep -qs '"RegisterStatusNotifierItem"' "$tmp/services.log"; then
  kill -INT "$node_pid"
  wait_for 20 bash -c "! kill -0 $node_pid 2>/dev/null" || true
  exit 0
fi
echo "the installed program showed no tray icon"
sed 's/^/  node: /' "$tmp/node.err" | tail -20
exit 1
