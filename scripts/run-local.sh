#!/usr/bin/env bash
# Runs a node on this machine. (Grows into the full local demo: service double,
# local STUN server and a published example site.)
set -euo pipefail
build="${1:-build}"
exec "$build/src/app/ambrelnode" run
