#!/usr/bin/env bash
# Takes a screenshot of the main window under Xvfb: build/screenshots/window.png.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh screenshot
cmake --preset test >/dev/null
cmake --build --preset test --target window_screenshot
mkdir -p build/screenshots
xvfb-run -a -s "-screen 0 1024x768x24" build/test/tests/window_screenshot build/screenshots/window.png
echo "Screenshot: build/screenshots/window.png"
