#!/usr/bin/env bash
# The Windows app, cross-built: Qt 6 (scripts/windows-qt.sh) and libcurl/libxml2
# (scripts/windows-deps.sh) from Debian's source packages, both cached outside the checkout,
# then a release build of the app. Leaves build/windows-app/aktualizace/ (aktualizace.exe and
# the DLLs it loads, ready to zip; zipped beside it when zip exists) and a picture of the window
# under Wine and Xvfb in build/screenshots/windows-window.png.
# Usage: [UPDATE_SERVER_HOST=host[:port]] scripts/windows-app.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh windows-app

stage() { echo "== $1 ($(date +%T))" >&2; }

stage "Qt for Windows"
qt=$(scripts/windows-qt.sh | tail -n 1)
stage "libcurl and libxml2 for Windows"
deps=$(scripts/windows-deps.sh | tail -n 1)

stage "The app"
build=build/windows-release
host_option=()
[ -n "${UPDATE_SERVER_HOST:-}" ] && host_option=(-DUPDATE_SERVER_HOST="$UPDATE_SERVER_HOST")
# Configured afresh: a new Qt or library prefix in the cache must not meet an old CMake cache.
cmake --fresh -S . -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$qt/lib/cmake/Qt6/qt.toolchain.cmake" \
  -DQT_CHAINLOAD_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DAKTUALIZACE_WINDOWS_PREFIX="$deps" \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCMAKE_CXX_FLAGS="-Wall -Wextra" \
  "${host_option[@]}" >/dev/null
cmake --build "$build" --target aktualizace
# The maker's tool ships beside the updater.
cmake --build "$build" --target aktualizace_publish

stage "The app folder"
out=build/windows-app
app="$out/aktualizace"
rm -rf "$app" "$out/aktualizace.zip"
mkdir -p "$app/platforms"
cp "$build/app/aktualizace.exe" "$app/"
cp "$build/publish/aktualizace-publish.exe" "$app/"
cp "$qt/plugins/platforms/qwindows.dll" "$app/platforms/"
if [ -d "$qt/plugins/styles" ]; then
  mkdir -p "$app/styles"
  cp "$qt/plugins/styles/"*.dll "$app/styles/"
fi

# Every DLL the exe and the plugins import that Qt, the libraries or mingw provide goes beside
# the exe; the rest are the system's own.
gxx=x86_64-w64-mingw32-g++-posix
search=("$qt/bin" "$deps/bin" "$(dirname "$($gxx -print-file-name=libstdc++-6.dll)")"
        "$(dirname "$($gxx -print-file-name=libwinpthread-1.dll)")")
imports() { x86_64-w64-mingw32-objdump -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p'; }
find_dll() {
  local dir
  for dir in "${search[@]}"; do
    [ -d "$dir" ] && find "$dir" -maxdepth 1 -iname "$1" -print -quit | grep . && return
  done
  return 0
}
mapfile -t pending < <(find "$app" -name '*.exe' -o -name '*.dll')
while [ ${#pending[@]} -gt 0 ]; do
  pe=${pending[0]}
  pending=("${pending[@]:1}")
  while read -r name; do
    [ -e "$app/$name" ] && continue
    found=$(find_dll "$name")
    [ -n "$found" ] || continue
    cp "$found" "$app/$name"
    pending+=("$app/$name")
  done < <(imports "$pe")
done
# Qt's own texts (the boxes' buttons) in the user's language, as on Linux: Debian's catalogues
# serve every platform; qt.conf tells Qt where they lie beside the exe.
mkdir -p "$app/translations"
cp /usr/share/qt6/translations/qtbase_*.qm "$app/translations/"
printf '[Paths]\r\nTranslations = translations\r\n' >"$app/qt.conf"
# Debian's mingw runtime DLLs carry their debug information: the folder ships without it.
find "$app" \( -name "*.exe" -o -name "*.dll" \) \
  -exec x86_64-w64-mingw32-strip --strip-unneeded {} +
echo "$app:" >&2
(cd "$app" && find . -type f ! -name '*.qm' | sort | sed 's|^\./|  |'
 echo "  translations/: $(find translations -name '*.qm' | wc -l) catalogues") >&2
if command -v zip >/dev/null; then
  (cd "$out" && zip -qr aktualizace.zip aktualizace)
  echo "$out/aktualizace.zip" >&2
fi

stage "Screenshot under Wine"
shots=build/screenshots
mkdir -p "$shots"
# A fresh Wine prefix each time: it knows the fonts installed since the last run.
rm -rf "$out/wineprefix"
export WINEPREFIX="$PWD/$out/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export APP="$PWD/$app" SHOT="$PWD/$shots/windows-window.png"
# Wine's own desktop draws the title bar and frame that no window manager would under Xvfb.
# shellcheck disable=SC2016  # the inner shell expands its own variables
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  set -u
  wine wineboot --init >/dev/null 2>&1
  wine explorer /desktop=aktualizace,1024x768 "$APP/aktualizace.exe" >/dev/null 2>&1 &
  shown=no
  for _ in $(seq 120); do
    if xwininfo -root -tree | grep -q "\"Aktualizace"; then shown=yes; break; fi
    sleep 0.5
  done
  # The first paint follows the mapping.
  sleep 2
  import -window root "$SHOT"
  wineserver -k
  wait
  [ "$shown" = yes ] || { echo "the window did not appear; see $SHOT" >&2; exit 1; }
'
echo "$SHOT" >&2
