#!/usr/bin/env bash
# Cross-builds Qt 6 for 64-bit Windows (qtbase with Widgets only, shared, release) from Debian's
# qt6-base source package into the user's cache, keyed by the source version, the host Qt, the
# toolchain and the configure line; a later run with the same key only prints the prefix.
# Usage: scripts/windows-qt.sh   (prints the Qt prefix on its last stdout line)
set -euo pipefail
checkout=$(cd "$(dirname "$0")/.." && pwd)
root="${XDG_CACHE_HOME:-$HOME/.cache}/aktualizace-windows"
mkdir -p "$root"
exec 9>"$root/qt.lock"
flock 9

# The sources' lists only; the source itself is fetched when a build is due.
"$checkout/scripts/apt-source.sh" "$root/apt" "$root/src"
version=""
for candidate in $(APT_CONFIG="$root/apt/apt.conf" apt-cache showsrc --only-source qt6-base |
                   sed -n 's/^Version: //p'); do
  if [ -z "$version" ] || dpkg --compare-versions "$candidate" gt "$version"; then
    version=$candidate
  fi
done
[ -n "$version" ] || { echo "no source package qt6-base" >&2; exit 1; }

toolchain="$checkout/cmake/mingw-w64-x86_64.cmake"
# Only what the window needs: Core, Gui, Widgets, the Windows platform plugin and its style,
# PNG for the window's icon (the exe's icon is a Windows resource). No network, SQL, D-Bus,
# OpenGL, Vulkan, test, XML, printing or concurrent modules, no other image formats or platform
# plugins, and none of the widgets and text formats the window never shows.
# Debian's dfsg tarball lacks the wintab sources, hence no tablet events. The DirectWrite 3
# font database only builds beside Direct 2D, so it goes with it (GDI's is Qt's default).
options=(-xplatform win32-g++ -qt-host-path /usr -release -shared -opengl no
         -nomake examples -nomake tests -qt-zlib -qt-pcre -qt-libpng -qt-harfbuzz
         -no-freetype)
for feature in sql dbus network vulkan tabletevent testlib xml printsupport concurrent \
               direct2d directwrite3 jpeg gif ico movie pdf sessionmanager systemtrayicon \
               textodfwriter textmarkdownreader textmarkdownwriter undocommand graphicsview \
               calendarwidget colordialog fontdialog wizard mdiarea lcdnumber dial \
               keysequenceedit syntaxhighlighter splashscreen androiddeployqt windeployqt qmake; do
  options+=("-no-feature-$feature")
done
# The host's moc, rcc and uic build this Qt and the app: their version is part of the key.
versions=$(dpkg-query -W -f='${Version}\n' qt6-base-dev-tools g++-mingw-w64-x86-64-posix \
           mingw-w64-x86-64-dev | paste -sd+)
hash=$({ echo "$versions ${options[*]}"; cat "$toolchain"; } | sha256sum | cut -c 1-12)
prefix="$root/qt6-base-${version//[:~]/_}-$hash"

if [ ! -e "$prefix/.complete" ]; then
  echo "Building Qt $version for Windows into $prefix" >&2
  "$checkout/scripts/apt-source.sh" "$root/apt" "$root/src" "qt6-base=$version"
  upstream=${version#*:}
  source="$root/src/qt6-base-${upstream%-*}"
  start=$SECONDS
  rm -rf "$prefix"
  mkdir -p "$prefix"
  # Qt's CMake files load the toolchain again when the app configures: keep a copy with the
  # prefix so the cache never points into a checkout.
  cp "$toolchain" "$prefix/mingw-w64-x86_64.cmake"
  build=$(mktemp -d "$root/qt-build.XXXXXX")
  trap 'rm -rf "$build"' EXIT
  logged() {  # logged LOG COMMAND...: the first errors and the log's end show when it fails
    local log=$1
    shift
    "$@" >"$log" 2>&1 || {
      grep -m 10 -A 3 -E "^FAILED:|error:|CMake Error" "$log" >&2 || true
      tail -n 20 "$log" >&2
      return 1
    }
  }
  cd "$build"
  logged configure.log "$source/configure" -prefix "$prefix" "${options[@]}" -- \
    -DCMAKE_TOOLCHAIN_FILE="$prefix/mingw-w64-x86_64.cmake" -DAKTUALIZACE_NO_EMULATOR=ON \
    -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
  logged build.log cmake --build . --parallel "$(nproc)"
  logged install.log cmake --install .
  # What configure chose, kept with the prefix to look at later.
  cp config.summary "$prefix/config.summary"
  touch "$prefix/.complete"
  echo "Qt built in $((SECONDS - start)) s" >&2
fi
echo "$prefix"
