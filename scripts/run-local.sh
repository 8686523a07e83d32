#!/usr/bin/env bash
# Runs a node on this machine the way a visitor will meet it, with nothing
# leaving the machine: a local stand-in for the Ambrel service (which also
# serves the visitor's browser client), a local STUN server, and a node that
# publishes the built-in example site. Open the printed address in a browser
# on this machine; the site loads over WebRTC from the node. Ctrl+C stops all.
#
# Environment: DEMO_DIR (default .demo), SERVICE_PORT (default 8780),
# STUN_PORT (default 3479), PREVIEW_ADDR (default 127.0.0.1:7465).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build}"
case "$build" in /*) ;; *) build="$here/$build" ;; esac
bin="$build/src/app/ambrelnode"
demo="${DEMO_DIR:-$here/.demo}"
service_port="${SERVICE_PORT:-8780}"
stun_port="${STUN_PORT:-3479}"
preview="${PREVIEW_ADDR:-127.0.0.1:7465}"
server="http://127.0.0.1:$service_port"

mkdir -p "$demo"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A STUN server on loopback, so the node asks nobody outside this machine.
stun_arg=()
if command -v turnserver >/dev/null 2>&1; then
  cat >"$demo/turnserver.conf" <<CONF
listening-ip=127.0.0.1
listening-port=$stun_port
stun-only
no-cli
no-tls
no-dtls
log-file=stdout
simple-log
CONF
  turnserver -c "$demo/turnserver.conf" >"$demo/stun.log" 2>&1 &
  pids+=($!)
  stun_arg=(--stun "stun:127.0.0.1:$stun_port")
else
  echo "run-local: coturn is not installed; the node gathers host candidates only" >&2
  stun_arg=(--stun "stun:127.0.0.1:9")
fi

# The service stand-in.
node "$here/tests/support/service-double/server.mjs" --port "$service_port" >"$demo/service.out" 2>"$demo/service.log" &
pids+=($!)
for _ in $(seq 100); do grep -q '"ready":true' "$demo/service.out" 2>/dev/null && break; sleep 0.1; done
grep -q '"ready":true' "$demo/service.out" || { echo "run-local: the service stand-in did not start:" >&2; cat "$demo/service.log" >&2; exit 1; }

common=(--server "$server" --data-dir "$demo/settings" --public-dir "$demo/public" --preview-addr "$preview" "${stun_arg[@]}" --portmap=false)

# The example site, unless the folder already has a homepage of its own.
"$bin" example "${common[@]}" >/dev/null 2>&1 || true

echo "Starting the node (settings in $demo/settings, site in $demo/public)."
"$bin" run "${common[@]}" > >(tee "$demo/node.out") &
node_pid=$!
pids+=($node_pid)

# Publish once the node has its identity, then point the owner at the address.
for _ in $(seq 100); do [ -e "$demo/settings/identity.json" ] && break; sleep 0.1; done
"$bin" publish on "${common[@]}" >/dev/null
for _ in $(seq 300); do grep -q '^Address:' "$demo/node.out" 2>/dev/null && break; sleep 0.1; done
addr="$(sed -n 's/^Address: *//p' "$demo/node.out" | tail -n 1)"
if [ -n "$addr" ]; then
  echo
  echo "  Open $addr in a browser on this machine: the site comes over WebRTC from the node."
  echo "  The local preview (plain HTTP, for you alone) is at http://$preview/"
  echo "  Ctrl+C stops the node and the local service."
  echo
fi
wait "$node_pid"
