#!/usr/bin/env bash
# Builds and runs every test: a normal build, one with AddressSanitizer and
# UndefinedBehaviorSanitizer, the demo's run command, a short run of the fuzz targets over
# their corpora, the Qt-free core built for Windows with its tests under Wine, and the Windows
# app installed and driven under Wine.
# The stages run in three lanes side by side: most of a stage's time is spent waiting (on the
# test server's held answers, the pauses between attempts, Wine), not computing. Each line a
# lane prints starts with its stage's name; the command fails if any stage fails.
set -euo pipefail
cd "$(dirname "$0")/.."
# Every package first: the lanes' own installs would meet at Debian's package lock.
for packages in test windows windows-app; do
  scripts/install-deps.sh "$packages"
done

# Every stage leaves nothing in the temporary folder: they share one of this run's own, and
# whatever is left in it at the end fails the run.
tmp=$(mktemp -d)
# The Windows stages run as nobody, who makes its own folders in it.
chmod 1777 "$tmp"
export TMPDIR=$tmp

# Each lane is a process group of its own, so that stopping the command stops every stage
# (and each stage's own traps stop what it started).
set -m
lane_pids=()
stop_lanes() {
  local pid
  for pid in "${lane_pids[@]}"; do
    kill -TERM -- "-$pid" 2>/dev/null || true
  done
  for pid in "${lane_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
}
trap 'stop_lanes; rm -rf "$tmp"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

stage() { echo "== $1 ($(date +%T))"; }
# Builds and fuzzers yield the cores to the tests beside them, some of which wait for a moment
# that a starved process can let pass (the Windows scripts read the same setting).
export AKTUALIZACE_BUILD_NICENESS=10
build() { nice -n "$AKTUALIZACE_BUILD_NICENESS" cmake --build "$@"; }
# The stages, by the names their lines are marked with.
run_stage() { # NAME
  case $1 in
    # The normal build's tests; it is built before the lanes start.
    test) ctest --preset test ;;
    asan)
      cmake --preset asan >/dev/null
      build --preset asan
      ctest --preset asan
      ;;
    # The run command of the demo, as a newcomer meets it, on a virtual display.
    demo)
      cmake --preset demo >/dev/null
      build --preset demo --target aktualizace make_pe
      ctest --preset demo
      ;;
    # Each target runs for a fixed time, as many at once as there are cores.
    fuzz)
      cmake --preset fuzz >/dev/null
      build --preset fuzz
      nice -n "$AKTUALIZACE_BUILD_NICENESS" \
        ctest --test-dir build/fuzz --output-on-failure --parallel "$(nproc)"
      ;;
    windows-qt) nice -n "$AKTUALIZACE_BUILD_NICENESS" scripts/windows-qt.sh ;;
    windows) scripts/test-windows.sh ;;
    # The Windows app itself: its release built, signed, installed, driven and uninstalled under
    # Wine.
    windows-app) scripts/test-windows-app.sh ;;
  esac
}
failed_stages=$tmp/failed
run_marked() { # NAME: the stage, each line of its output marked with its name
  { stage "$1"; run_stage "$1"; } 2>&1 </dev/null | sed -u "s/^/[$1] /"
}
start_lane() { # STAGE...: the stages one after the other, in the background
  (
    for current in "$@"; do
      # Started apart and waited for, so that set -e still ends the stage at its first failing
      # command (no || or if may surround it); the lane goes on with its next stage.
      run_marked "$current" &
      wait $! || echo "$current" >>"$failed_stages"
    done
  ) &
  lane_pids+=($!)
}

# The normal build comes first: the Windows app stage runs its tools (the PE maker, the maker's
# tool) to lay out the server's tree, and no two builds may share a build folder.
stage test
cmake --preset test >/dev/null
cmake --build --preset test
start_lane test demo fuzz
# Qt for Windows first (from an empty cache its build is the longest step of all; otherwise a
# look at the cache). The Windows app stage comes after the Windows core's tests, never beside
# another stage under Wine: its window's box takes the keyboard back from the program the
# update starts only for a few seconds, and beside the core's tests under Wine its window once
# did not appear within two minutes. It waits for Qt for Windows through that build's lock.
start_lane windows-qt asan
start_lane windows windows-app

for pid in "${lane_pids[@]}"; do
  wait "$pid" || true
done
lane_pids=()
if [ -s "$failed_stages" ]; then
  echo "Failed: $(paste -sd ' ' "$failed_stages") (their lines are marked with the name)" >&2
  exit 1
fi
rm -f "$failed_stages"

left=$(find "$tmp" -mindepth 1 -maxdepth 1)
if [ -n "$left" ]; then
  echo "The stages left this in the temporary folder:" >&2
  echo "$left" >&2
  exit 1
fi
echo "Every stage passed."
