#!/usr/bin/env bash
# The Windows release, cross-built: Qt 6 (scripts/windows-qt.sh) and libcurl/libxml2
# (scripts/windows-deps.sh) from Debian's source packages, both cached outside the checkout,
# then a release build of the app. Leaves in build/windows-app/ (or $AKTUALIZACE_WINDOWS_OUT):
#   aktualizace/                    aktualizace.exe and the DLLs it loads, ready to zip
#   aktualizace.zip                 that folder zipped
#   aktualizace-VERSION-setup.exe   the installer (NSIS): per machine under Program Files, a
#                                   Start-menu shortcut, an uninstaller in the list of programs
# Settings, from the environment:
#   UPDATE_SERVER_HOST=host[:port]  the update server
#   UPDATE_SERVER_CA_FILE=path      the only CA trusted for it, as the app will see the path
#   UPDATE_SIGNING_KEYS=...         the keys updates are signed with, handed to CMake
#   CODESIGN_PKCS12=file, CODESIGN_PASSWORD=...  sign every exe and DLL of the folder, the uninstaller
#                                   and the installer (osslsigncode); CODESIGN_TIMESTAMP_URL
#                                   names an RFC 3161 timestamp server, none without it
#   PUBLISHER=...                   the maker shown in the list of programs
#   AKTUALIZACE_BUILD_NICENESS=N    the builds' nice value (the test command yields the cores to
#                                   the tests beside them)
# Usage: [settings] scripts/windows-release.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh windows-app

stage() { echo "== $1 ($(date +%T))" >&2; }

out=${AKTUALIZACE_WINDOWS_OUT:-build/windows-app}
mkdir -p "$out"
out=$(cd "$out" && pwd)
if [ -n "${CODESIGN_PKCS12:-}" ]; then
  [ -r "$CODESIGN_PKCS12" ] || { echo "cannot read CODESIGN_PKCS12 $CODESIGN_PKCS12" >&2; exit 1; }
  export CODESIGN_PKCS12 CODESIGN_PASSWORD="${CODESIGN_PASSWORD:-}" \
    CODESIGN_TIMESTAMP_URL="${CODESIGN_TIMESTAMP_URL:-}"
fi

stage "Qt for Windows"
qt=$(nice -n "${AKTUALIZACE_BUILD_NICENESS:-0}" scripts/windows-qt.sh | tail -n 1)
stage "libcurl and libxml2 for Windows"
deps=$(nice -n "${AKTUALIZACE_BUILD_NICENESS:-0}" scripts/windows-deps.sh | tail -n 1)

stage "The app"
build=$out/cmake
settings=()
[ -n "${UPDATE_SERVER_HOST:-}" ] && settings+=(-DUPDATE_SERVER_HOST="$UPDATE_SERVER_HOST")
[ -n "${UPDATE_SERVER_CA_FILE:-}" ] && settings+=(-DUPDATE_SERVER_CA_FILE="$UPDATE_SERVER_CA_FILE")
[ -n "${UPDATE_SIGNING_KEYS:-}" ] && settings+=(-DUPDATE_SIGNING_KEYS="$UPDATE_SIGNING_KEYS")
# Configured afresh: a new Qt or library prefix in the cache must not meet an old CMake cache.
# Any compiler warning fails the release: the mingw build stays as clean as the native one.
cmake --fresh -S . -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$qt/lib/cmake/Qt6/qt.toolchain.cmake" \
  -DQT_CHAINLOAD_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DAKTUALIZACE_WINDOWS_PREFIX="$deps" \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" \
  -DAKTUALIZACE_PUBLISHER="${PUBLISHER:-Aktualizace developers}" \
  "${settings[@]}" >/dev/null
nice -n "${AKTUALIZACE_BUILD_NICENESS:-0}" cmake --build "$build" --target aktualizace
# The maker's tool ships beside the updater.
nice -n "${AKTUALIZACE_BUILD_NICENESS:-0}" cmake --build "$build" --target aktualizace_publish
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")

stage "The app folder"
app="$out/aktualizace"
rm -rf "$app" "$out/aktualizace.zip" "$out"/aktualizace-*-setup.exe
mkdir -p "$app/platforms"
cp "$build/app/aktualizace.exe" "$build/publish/aktualizace-publish.exe" "$app/"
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
# Every PE file of the folder is signed, the Qt and runtime DLLs too, so Windows can tell any of
# them changed.
if [ -n "${CODESIGN_PKCS12:-}" ]; then
  find "$app" \( -name '*.exe' -o -name '*.dll' \) -print0 | xargs -0 -n 1 -P 6 scripts/windows-sign.sh
fi
echo "$app ($(du -sk "$app" | cut -f1) KiB):" >&2
(cd "$app" && find . -type f ! -name '*.qm' | sort | sed 's|^\./|  |'
 echo "  translations/: $(find translations -name '*.qm' | wc -l) catalogues") >&2
(cd "$out" && zip -qr -X aktualizace.zip aktualizace)
echo "$out/aktualizace.zip ($(du -k "$out/aktualizace.zip" | cut -f1) KiB)" >&2

stage "The installer"
# The uninstaller removes the files the folder holds, deepest first, then their folders.
list=$out/uninstall-files.nsh
# shellcheck disable=SC2016  # $INSTDIR is the installer's own variable
(cd "$app" && find . -type f | sort | sed 's|^\./||; s|/|\\|g; s|.*|  Delete "$INSTDIR\\&"|'
 find . -mindepth 1 -type d | sort -r | sed 's|^\./||; s|/|\\|g; s|.*|  RMDir "$INSTDIR\\&"|') \
  >"$list"
# The wizard's pictures, from the icon's largest image: the welcome and finish pages' side
# (164 x 314) and the other pages' header (150 x 57), as 24-bit BMPs that NSIS takes.
wizard=$out/wizard.bmp
header=$out/header.bmp
convert -size 164x314 xc:white \( "app/aktualizace.ico[4]" -resize 128x128 \) -gravity north \
  -geometry +0+40 -composite -type TrueColor BMP3:"$wizard"
convert -size 150x57 xc:white \( "app/aktualizace.ico[4]" -resize 48x48 \) -gravity east \
  -geometry +6+0 -composite -type TrueColor BMP3:"$header"
installer=$out/aktualizace-$version-setup.exe
nsis=(-V2 -NOCD -DAPP_DIR="$app" -DAPP_ICON="$PWD/app/aktualizace.ico" -DAPP_VERSION="$version"
      -DPUBLISHER="${PUBLISHER:-Aktualizace developers}" -DOUT_FILE="$installer"
      -DFILE_LIST="$list" -DWIZARD_BITMAP="$wizard" -DHEADER_BITMAP="$header")
[ -n "${CODESIGN_PKCS12:-}" ] && nsis+=(-DSIGN_COMMAND="$PWD/scripts/windows-sign.sh")
makensis "${nsis[@]}" app/aktualizace.nsi >&2
[ -n "${CODESIGN_PKCS12:-}" ] && scripts/windows-sign.sh "$installer"
echo "$installer ($(du -k "$installer" | cut -f1) KiB)" >&2
