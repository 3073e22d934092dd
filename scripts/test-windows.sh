#!/usr/bin/env bash
# Builds the Qt-free core and its tests for 64-bit Windows and runs them under Wine, as an
# unprivileged user with a Wine prefix of its own: as root Wine ignores read-only attributes.
# Usage: scripts/test-windows.sh [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

# The tests run as nobody, who must be able to read the checkout. A clone inside a private
# folder (a root's home, say) is copied to a folder every user may read and tested there.
if [ "$(id -u)" -eq 0 ] && [ -z "${AKTUALIZACE_WINDOWS_COPY:-}" ] &&
  ! setpriv --reuid=nobody --regid=nogroup --clear-groups test -r "$PWD/CMakeLists.txt"; then
  copy=$(mktemp -d "${TMPDIR:-/tmp}/aktualizace-windows.XXXXXX")
  chmod 755 "$copy"
  trap 'rm -rf "$copy"' EXIT
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$copy"
  else
    tar --exclude=./build -cf - . | tar -xf - -C "$copy"
  fi
  chmod -R a+rX "$copy"
  echo "The user nobody cannot read this checkout; testing a copy in $copy"
  AKTUALIZACE_WINDOWS_COPY=1 "$copy/scripts/test-windows.sh" "$@"
  exit $?
fi
scripts/install-deps.sh windows
AKTUALIZACE_WINDOWS_PREFIX=$(nice -n "${AKTUALIZACE_BUILD_NICENESS:-0}" scripts/windows-deps.sh | tail -n 1)
export AKTUALIZACE_WINDOWS_PREFIX

# UPDATE_SERVER_HOST, when set, names another local port for the build's test server.
cmake --preset windows ${UPDATE_SERVER_HOST:+-DUPDATE_SERVER_HOST=$UPDATE_SERVER_HOST} >/dev/null
# AKTUALIZACE_BUILD_NICENESS, when set, lets the builds yield the cores (the test command's
# other stages run beside this one).
nice -n "${AKTUALIZACE_BUILD_NICENESS:-0}" cmake --build --preset windows

build=$PWD/build/windows
home=$build/wine-home
# The test server keeps its certificates beside the CA file the build names.
mkdir -p "$home" "$build/Testing" "$build/test-server"
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  chown -R nobody:nogroup "$home" "$build/Testing" "$build/test-server"
  if ! "${as_user[@]}" test -r "$build/CTestTestfile.cmake"; then
    echo "The user nobody cannot read $build; put the checkout where every user may read it." >&2
    exit 1
  fi
fi
# Wine keeps its server's socket folder (wine-XXXXXX) in the temporary folder and never
# removes it: it gets a private one, removed with the server.
wine_tmp=$(mktemp -d "${TMPDIR:-/tmp}/aktualizace-wine.XXXXXX")
[ "$(id -u)" -eq 0 ] && chown nobody:nogroup "$wine_tmp"
run() {
  "${as_user[@]}" env HOME="$home" WINEPREFIX="$home/prefix" TMPDIR="$wine_tmp" WINEDEBUG=-all \
    WINEDLLOVERRIDES="mscoree,mshtml=" "$@"
}
stop_wine() {
  run wineserver -k 2>/dev/null || true
  run wineserver -w 2>/dev/null || true
  rm -rf "$wine_tmp"
}
trap stop_wine EXIT
# Stopped from outside (the test command stops its other stages when one is stopped), the wine
# server must still go: a signal without a trap of its own would skip the EXIT trap.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
if [ ! -f "$home/prefix/system.reg" ]; then
  # wineboot's exit status says little (a 64-bit prefix has no 32-bit rundll32); the prefix does.
  run wine wineboot --init || true
  run wineserver -w
  [ -f "$home/prefix/system.reg" ] || { echo "wineboot made no Wine prefix" >&2; exit 1; }
fi
# The wine server and Wine's own services start here, away from ctest: started by the first
# test, they would hold its output open, and ctest would wait for them to end.
run wineserver -p
run wine cmd /c exit </dev/null >/dev/null 2>&1
run ctest --preset windows "$@"
