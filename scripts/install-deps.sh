#!/usr/bin/env bash
# Installs the Debian packages a command needs, only when some are missing.
# Usage: scripts/install-deps.sh run|test|screenshot|bench|windows|windows-app
set -euo pipefail

build=(cmake ninja-build ccache g++ pkg-config qt6-base-dev libcurl4-openssl-dev libxml2-dev libsodium-dev
       libssl-dev libzstd-dev ca-certificates fonts-dejavu-core)
# What the window looks for at run time: a font of Segoe UI's widths, the SVG reader for its
# icon and Qt's translations.
desktop=(fonts-liberation2 libqt6svg6 qt6-translations-l10n)
# Making and checking the Debian package.
packaging=(dpkg-dev file lintian desktop-file-utils)
case "${1:-}" in
  run) packages=("${build[@]}" "${desktop[@]}" libgtest-dev python3 openssl xdotool) ;;
  test) packages=("${build[@]}" "${desktop[@]}" "${packaging[@]}" libgtest-dev python3 openssl clang
                  libclang-rt-14-dev lld locales xvfb xauth xdotool rclone rsync
                  nginx-light) ;;
  screenshot) packages=("${build[@]}" "${desktop[@]}" libgtest-dev python3 openssl xvfb xauth) ;;
  bench) packages=("${build[@]}" libgtest-dev python3 openssl nginx-light curl time strace gdb
                zstd aria2 squid) ;;
  # The Windows cross-build (scripts/windows-deps.sh) and its tests under Wine.
  windows) packages=(cmake ninja-build ccache g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
                     mingw-w64-x86-64-dev googletest dpkg-dev xz-utils make autoconf automake
                     libtool wine wine64 python3 openssl nginx-light) ;;
  # The Windows app folder with Qt, its installer and signing (scripts/windows-release.sh), its
  # pictures (scripts/windows-app.sh) and its test under Wine (scripts/test-windows-app.sh).
  windows-app) packages=(cmake ninja-build ccache g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
                         mingw-w64-x86-64-dev googletest dpkg-dev xz-utils make autoconf
                         automake libtool perl qt6-base-dev qt6-translations-l10n wine wine64
                         fonts-liberation2 python3 xvfb xauth x11-utils imagemagick zip nsis
                         osslsigncode xdotool g++ openssl python3-pefile openbox) ;;
  *) echo "usage: $0 run|test|screenshot|bench|windows|windows-app" >&2; exit 2 ;;
esac

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
