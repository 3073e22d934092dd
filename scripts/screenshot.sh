#!/usr/bin/env bash
# Pictures of the window under Xvfb on a Czech desktop, for a person to look at, in
# build/screenshots/: window.png (the window after start), window-scale-1.5.png and
# window-scale-2.png (at those scale factors), window-dejavu.png (with DejaVu Sans as the only
# font) and, from a walk through the demo, demo-dialog.png (the file dialog),
# demo-selection.png (after choosing Dulmaron's executable), demo-confirm.png (the
# confirmation box) and demo-done.png (the final message).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh screenshot
out=build/screenshots
mkdir -p "$out"

scripts/demo_signing.sh
cmake --build --preset demo --target window_screenshot demo_walkthrough make_pe \
  aktualizace_publish
demo=build/demo
python3 scripts/demo_data.py "$demo/tests/make_pe" "$demo/publish/aktualizace-publish" "$demo"

# What this run makes for itself goes in one folder, removed however the run ends.
scratch=$(mktemp -d)
server_pid=
stop_all() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap stop_all EXIT

# The user's desktop speaks Czech.
desktop_env=(LANG=cs_CZ.UTF-8 LC_ALL= LC_MESSAGES= LANGUAGE=)
# Without a session (as root, say) there is no runtime folder, and the toolkit says so.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  mkdir -m 0700 "$scratch/runtime"
  desktop_env+=("XDG_RUNTIME_DIR=$scratch/runtime")
fi
xvfb=(env "${desktop_env[@]}" xvfb-run -a -s "-screen 0 1024x768x24")
"${xvfb[@]}" "$demo/tests/window_screenshot" "$out/window.png"
for scale in 1.5 2; do
  QT_SCALE_FACTOR=$scale "${xvfb[@]}" "$demo/tests/window_screenshot" "$out/window-scale-$scale.png"
done
# With DejaVu Sans alone, wider than the fonts the layout was drawn for.
FONTCONFIG_FILE="$PWD/$demo/tests/dejavu-only/fonts.conf" \
  "${xvfb[@]}" "$demo/tests/window_screenshot" "$out/window-dejavu.png"

python3 tests/server/test_server.py --state "$demo/demo-server" --port 28480 \
  --root "$demo/server-root" --ignore-stdin </dev/null >"$demo/demo-server.ready" 2>/dev/null &
server_pid=$!
for _ in $(seq 100); do [ -s "$demo/demo-server.ready" ] && break; sleep 0.1; done
if ! kill -0 "$server_pid" 2>/dev/null; then
  echo "The demo server could not start (is port 28480 in use?); try again later." >&2
  exit 1
fi

# The new build is "started" by a stand-in that only says what it would open.
mkdir "$scratch/bin"
printf '#!/bin/sh\necho "would open: $*"\n' >"$scratch/bin/xdg-open"
chmod +x "$scratch/bin/xdg-open"
PATH="$scratch/bin:$PATH" "${xvfb[@]}" "$demo/tests/demo_walkthrough" "$PWD/$demo/programs" "$out"
echo "Program folder after the update:"
ls -1 "$demo/programs/Dulmaron"
