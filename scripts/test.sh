#!/usr/bin/env bash
# Builds and runs every test: a normal build, one with AddressSanitizer and
# UndefinedBehaviorSanitizer, and a short run of the fuzz targets over their corpora.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test

for preset in test asan; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done

echo "== fuzz"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
ctest --test-dir build/fuzz --output-on-failure
