#!/usr/bin/env bash
# Builds and runs every test: a normal build, one with AddressSanitizer and
# UndefinedBehaviorSanitizer, the demo's run command, a short run of the fuzz targets over
# their corpora, the Qt-free core built for Windows with its tests under Wine, and the Windows
# app installed and driven under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test

# Every stage leaves nothing in the temporary folder: they share one of this run's own, and
# whatever is left in it at the end fails the run.
tmp=$(mktemp -d)
# The Windows stages run as nobody, who makes its own folders in it.
chmod 1777 "$tmp"
trap 'rm -rf "$tmp"' EXIT
export TMPDIR=$tmp

for preset in test asan; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done

# The run command of the demo, as a newcomer meets it, on a virtual display.
echo "== demo"
cmake --preset demo >/dev/null
cmake --build --preset demo --target aktualizace make_pe
ctest --preset demo

echo "== fuzz"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
ctest --test-dir build/fuzz --output-on-failure

echo "== windows"
scripts/test-windows.sh

# The Windows app itself: its release built, signed, installed, driven and uninstalled under Wine.
echo "== windows app"
scripts/test-windows-app.sh

left=$(find "$tmp" -mindepth 1 -maxdepth 1)
if [ -n "$left" ]; then
  echo "The stages left this in the temporary folder:" >&2
  echo "$left" >&2
  exit 1
fi
