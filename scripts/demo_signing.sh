#!/usr/bin/env bash
# Configures the demo build with a signing key of its own, made once per build folder by the
# demo's signing tool (tests/tools/sign_tool.cpp); scripts/demo_data.py signs the demo server's
# documents with it, so the demo's updates go through the signature check.
set -euo pipefail
cd "$(dirname "$0")/.."
demo=$PWD/build/demo

cmake --preset demo >/dev/null
cmake --build --preset demo --target sign_tool >/dev/null
if [ ! -s "$demo/demo-signing.pub" ] || [ ! -s "$demo/demo-signing.key" ]; then
  "$demo/tests/sign_tool" keygen "$demo/demo-signing.key" "$demo/demo-signing.pub"
fi
cmake --preset demo -DUPDATE_SIGNING_KEYS="$(cat "$demo/demo-signing.pub")" >/dev/null
