#!/usr/bin/env bash
# The Windows app as scripts/windows-release.sh makes it (the folder, its zip and the
# installer in build/windows-app/, same settings), and pictures under Wine and Xvfb in
# build/screenshots/: the installer's pages (windows-installer-*.png) and the window of the app
# it installed (windows-window.png).
# Usage: [UPDATE_SERVER_HOST=host[:port]] [UPDATE_SERVER_CA_FILE=path] scripts/windows-app.sh
set -euo pipefail
cd "$(dirname "$0")/.."
AKTUALIZACE_WINDOWS_OUT=build/windows-app scripts/windows-release.sh

stage() { echo "== $1 ($(date +%T))" >&2; }
out=build/windows-app

stage "Pictures under Wine"
shots=build/screenshots
mkdir -p "$shots"
# A fresh Wine prefix each time: it knows the fonts installed since the last run.
rm -rf "$out/wineprefix"
export WINEPREFIX="$PWD/$out/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
INSTALLER=$(find "$PWD/$out" -maxdepth 1 -name 'aktualizace-*-setup.exe' | head -n 1)
export INSTALLER SHOTS="$PWD/$shots"
# The installer as a user runs it, page by page with the keyboard (Return takes the default
# button), its last page starting the installed app. Wine's own desktop draws the title bars
# and frames that no window manager would under Xvfb.
# shellcheck disable=SC2016  # the inner shell expands its own variables
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  set -u
  shown() { xwininfo -root -tree | grep -q "\"$1"; }
  wait_shown() { for _ in $(seq 120); do shown "$1" && return 0; sleep 0.5; done; return 1; }
  # The first paint follows the mapping.
  shot() { sleep 2; import -window root "$SHOTS/$1"; echo "$SHOTS/$1" >&2; }
  next() { xdotool windowfocus --sync "$desktop" key Return; }
  wine wineboot --init >/dev/null 2>&1
  wine explorer /desktop=aktualizace,1024x768 "$INSTALLER" >/dev/null 2>&1 &
  status=0
  if wait_shown "Instalace"; then
    desktop=$(xdotool search --name "Wine desktop" | head -n 1)
    shot windows-installer-1-welcome.png
    next
    shot windows-installer-2-folder.png
    next
    # Installing takes a moment; the finish page follows by itself.
    sleep 6
    shot windows-installer-3-finish.png
    next
    if wait_shown "Aktualizace - "; then
      shot windows-window.png
    else
      echo "the installed app did not start from the last page" >&2
      status=1
    fi
  else
    echo "the installer did not appear" >&2
    status=1
  fi
  wineserver -k
  wait
  exit $status
'
