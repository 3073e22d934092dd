#!/usr/bin/env bash
# Configures the demo build with a signing key of its own, made once per build folder by
# `aktualizace-publish keygen`; scripts/demo_data.py signs the demo server's documents with it
# through `aktualizace-publish release`, so the demo's updates go through the signature check.
set -euo pipefail
cd "$(dirname "$0")/.."
demo=$PWD/build/demo

cmake --preset demo >/dev/null
cmake --build --preset demo --target aktualizace_publish >/dev/null
if [ ! -s "$demo/demo-signing.pub" ] || [ ! -s "$demo/demo-signing.key" ]; then
  # keygen never writes over a key; a half-made pair from an earlier run goes first.
  rm -f "$demo/demo-signing.key" "$demo/demo-signing.pub"
  "$demo/publish/aktualizace-publish" keygen "$demo/demo-signing.key" \
    >"$demo/demo-signing.pub" 2>/dev/null
fi
cmake --preset demo -DUPDATE_SIGNING_KEYS="$(cat "$demo/demo-signing.pub")" >/dev/null
