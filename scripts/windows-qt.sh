#!/usr/bin/env bash
# Cross-builds Qt 6 for 64-bit Windows (qtbase with Widgets, shared, release) from Debian's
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
# Debian's dfsg tarball lacks the wintab sources, hence no tablet events.
options=(-xplatform win32-g++ -qt-host-path /usr -release -shared -opengl no
         -nomake examples -nomake tests -no-feature-sql -no-feature-dbus -no-feature-network
         -no-feature-vulkan -no-feature-tabletevent -qt-zlib -qt-pcre -qt-libpng -qt-libjpeg
         -qt-harfbuzz -no-freetype)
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
  logged() {  # logged LOG COMMAND...: the log's end is shown when the command fails
    local log=$1
    shift
    "$@" >"$log" 2>&1 || { tail -n 40 "$log" >&2; return 1; }
  }
  cd "$build"
  logged configure.log "$source/configure" -prefix "$prefix" "${options[@]}" -- \
    -DCMAKE_TOOLCHAIN_FILE="$prefix/mingw-w64-x86_64.cmake" -DAKTUALIZACE_NO_EMULATOR=ON \
    -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
  logged build.log cmake --build . --parallel "$(nproc)"
  logged install.log cmake --install .
  touch "$prefix/.complete"
  echo "Qt built in $((SECONDS - start)) s" >&2
fi
echo "$prefix"
