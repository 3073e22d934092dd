#!/usr/bin/env bash
# Builds the updater against the bundled demo server and runs it, with build/demo/programs/ as
# its working folder (so its file dialog opens there) and a stand-in for the desktop's opener
# that only says what it would open. The server stops when the window closes; closing or
# killing the window, Ctrl+C or a closed terminal leave no process of the demo behind.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh run

scripts/demo_signing.sh
cmake --build --preset demo --target aktualizace aktualizace_publish make_pe

demo=$PWD/build/demo
python3 scripts/demo_data.py "$demo/tests/make_pe" "$demo/publish/aktualizace-publish" "$demo"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: run this from a desktop session (or set DISPLAY)." >&2
  exit 1
fi

# The server and the updater each run in a session of their own, so that stopping one stops
# whatever it started too; the traps make sure both are stopped however this script ends.
scratch=$(mktemp -d)
server_pid=
updater_pid=
stop_demo() {
  trap - EXIT INT TERM HUP
  local pid
  for pid in $updater_pid $server_pid; do
    kill -TERM -- "-$pid" 2>/dev/null || true
  done
  for pid in $updater_pid $server_pid; do
    wait "$pid" 2>/dev/null || true
    kill -KILL -- "-$pid" 2>/dev/null || true
  done
  rm -rf "$scratch"
}
trap stop_demo EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

port=28480
server_log=$demo/demo-server.log
rm -f "$demo/demo-server.ready" "$demo/demo-server/requests.jsonl"
setsid python3 tests/server/test_server.py --state "$demo/demo-server" --port "$port" \
  --root "$demo/server-root" --ignore-stdin </dev/null >"$demo/demo-server.ready" \
  2>"$server_log" &
server_pid=$!
for _ in $(seq 100); do
  [ -s "$demo/demo-server.ready" ] && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "The demo server did not start (is port $port in use?); see $server_log:" >&2
    tail -n 3 "$server_log" >&2
    exit 1
  fi
  sleep 0.1
done

# The stand-in opener: the new build is a generated executable that nothing should run.
mkdir "$scratch/bin"
cat >"$scratch/bin/xdg-open" <<'EOF'
#!/bin/sh
printf '\n[demo] The updater asks the desktop to open the new build:\n'
printf '         file:   %s\n         folder: %s\n' "$1" "$(pwd)"
printf '       The demo opens nothing.\n'
EOF
chmod +x "$scratch/bin/xdg-open"
updater_env=("PATH=$scratch/bin:$PATH")
# Without a session (as root, say) there is no runtime folder, and the toolkit says so.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  mkdir -m 0700 "$scratch/runtime"
  updater_env+=("XDG_RUNTIME_DIR=$scratch/runtime")
fi

echo "Demo server on https://127.0.0.1:$port/data/ (requests logged in $demo/demo-server/requests.jsonl)"
(cd "$demo/programs" && exec setsid env "${updater_env[@]}" "$demo/app/aktualizace") &
updater_pid=$!

window_is_up() {
  if [ -n "${DISPLAY:-}" ] && command -v xdotool >/dev/null; then
    xdotool search --onlyvisible --pid "$updater_pid" >/dev/null 2>&1
  else
    sleep 1
  fi
}
for _ in $(seq 150); do
  window_is_up && break
  kill -0 "$updater_pid" 2>/dev/null || break
  sleep 0.2
done
if kill -0 "$updater_pid" 2>/dev/null; then
  cat <<EOF

The updater's window is open. Pick a program in its list, press "Vybrat soubor programu..."
and choose the program's executable; the file dialog starts in the demo's program folders,
  $demo/programs/
Things to try (program, then executable):
  1. kvintor3, kvintor3/kvintor3.exe, then "Aktualizovat": you have the latest version.
  2. Dulmaron, "Dulmaron 3 (nepodporovaná verze)/dulmaron.exe": major version 3 is refused.
  3. Vějoklik, Vějoklik/vk.exe: the server's version is lower (2.1.0.0); "Aktualizovat"
     offers it all the same (answer "No" to keep the demo running).
  4. Dulmaron, Dulmaron/dulmaron.exe, "Aktualizovat" and "Yes": the folder gets the backup,
     the new build and two extra files (one previous copy kept as .old); the updater then asks
     to open the new build (shown here, nothing is opened) and ends, and the demo with it.
Close the window or press Ctrl+C here to stop; every run starts from fresh program folders.
EOF
fi

status=0
wait "$updater_pid" || status=$?
exit "$status"
