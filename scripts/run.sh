#!/usr/bin/env bash
# Builds the updater against the bundled demo server and runs it. The demo server and the demo
# program folders live in build/demo/; the server stops when the window closes.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh run

cmake --preset demo >/dev/null
cmake --build --preset demo --target aktualizace make_pe

demo=build/demo
python3 scripts/demo_data.py "$demo/tests/make_pe" "$demo"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: run this from a desktop session (or set DISPLAY)." >&2
  exit 1
fi

server_log="$demo/demo-server.log"
python3 tests/server/test_server.py --state "$demo/demo-server" --port 48480 \
  --root "$demo/server-root" --ignore-stdin </dev/null >"$demo/demo-server.ready" 2>"$server_log" &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null || true' EXIT

for _ in $(seq 100); do
  [ -s "$demo/demo-server.ready" ] && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "The demo server did not start; see $server_log" >&2
    exit 1
  fi
  sleep 0.1
done

echo "Demo server on https://127.0.0.1:48480/data/ (requests logged in $demo/demo-server/requests.jsonl)"
echo "Choose the programs' executables in $demo/programs/"
"$demo/app/aktualizace"
