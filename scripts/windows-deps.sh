#!/usr/bin/env bash
# Cross-builds the Windows libraries the core needs (libcurl with Schannel and nghttp2, HTTP
# only; libxml2 without iconv; libsodium; libzstd; GoogleTest), all static, from Debian's source packages and
# /usr/src/googletest.
# They go into the user's cache folder under a key made of the source versions, the toolchain
# version and this script, so a fresh clone on the same machine reuses them.
# Usage: scripts/windows-deps.sh   (the last line on standard output is the prefix)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
cache="${XDG_CACHE_HOME:-$HOME/.cache}/aktualizace-windows"
mkdir -p "$cache"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"

# The sources' lists (read again when older than a day); nothing is fetched yet.
"$here/apt-source.sh" "$cache/apt" "$cache/src"

newest_source_version() {
  local best="" version
  for version in $(APT_CONFIG="$cache/apt/apt.conf" apt-cache showsrc --only-source "$1" |
                   sed -n 's/^Version: //p'); do
    if [ -z "$best" ] || dpkg --compare-versions "$version" gt "$best"; then
      best=$version
    fi
  done
  [ -n "$best" ] || { echo "no source package $1" >&2; exit 1; }
  echo "$best"
}
# The newest version whose source is here already or can be fetched: a mirror may list an update
# it does not hold yet.
fetchable_source_version() {
  local version versions=() left best
  mapfile -t left < <(APT_CONFIG="$cache/apt/apt.conf" apt-cache showsrc --only-source "$1" |
                      sed -n 's/^Version: //p' | sort -u)
  # Newest first, in Debian's order.
  while [ ${#left[@]} -gt 0 ]; do
    best=${left[0]}
    for version in "${left[@]}"; do
      if dpkg --compare-versions "$version" gt "$best"; then best=$version; fi
    done
    versions+=("$best")
    for version in "${!left[@]}"; do
      [ "${left[$version]}" != "$best" ] || unset 'left[version]'
    done
    left=("${left[@]}")
  done
  for version in "${versions[@]}"; do
    if [ -f "$cache/src/$1_${version#*:}.dsc" ]; then
      echo "$version"
      return
    fi
  done
  for version in "${versions[@]}"; do
    if "$here/apt-source.sh" "$cache/apt" "$cache/src" "$1=$version"; then
      echo "$version"
      return
    fi
  done
  echo "no source package $1 could be fetched" >&2
  exit 1
}
curl_version=$(newest_source_version curl)
xml_version=$(newest_source_version libxml2)
sodium_version=$(newest_source_version libsodium)
nghttp2_version=$(newest_source_version nghttp2)
zstd_version=$(fetchable_source_version libzstd)
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
toolchain_version=$(dpkg-query -W -f='${Version}\n' g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev |
                    paste -sd+)
recipe=$(cat "$0" "$toolchain" | sha256sum | cut -c1-12)
key="curl-${curl_version}_nghttp2-${nghttp2_version}_libxml2-${xml_version}_libsodium-${sodium_version}_libzstd-${zstd_version}_gtest-${gtest_version}_mingw-${toolchain_version}_${recipe}"
prefix="$cache/$key"

if [ ! -f "$prefix/.complete" ]; then
  # One build at a time for a key; a second caller waits and then finds it done.
  exec 9>"$cache/$key.lock"
  flock 9
fi
if [ ! -f "$prefix/.complete" ]; then
  jobs=${AKTUALIZACE_BUILD_JOBS:-$(nproc)}
  work="$cache/build-$key"
  rm -rf "$work" "$prefix"
  mkdir -p "$work"
  "$here/apt-source.sh" "$cache/apt" "$cache/src" "curl=$curl_version" "libxml2=$xml_version" \
    "libsodium=$sodium_version" "nghttp2=$nghttp2_version"
  upstream() {  # the unpacked source folder of a package version (epoch and revision dropped)
    local v=${2#*:}
    echo "$cache/src/$1-${v%-*}"
  }

  cross=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DAKTUALIZACE_NO_EMULATOR=ON
         -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF)
  build() {  # build NAME SOURCE CMAKE-OPTIONS...
    local name=$1 source=$2
    shift 2
    echo "== $name" >&2
    cmake -S "$source" -B "$work/$name" "${cross[@]}" "$@" >&2
    cmake --build "$work/$name" -j "$jobs" >&2
    cmake --install "$work/$name" >&2
  }

  build libxml2 "$(upstream libxml2 "$xml_version")" \
    -DLIBXML2_WITH_ICONV=OFF -DLIBXML2_WITH_ICU=OFF -DLIBXML2_WITH_LZMA=OFF \
    -DLIBXML2_WITH_ZLIB=OFF -DLIBXML2_WITH_PYTHON=OFF -DLIBXML2_WITH_TESTS=OFF \
    -DLIBXML2_WITH_PROGRAMS=OFF -DLIBXML2_WITH_HTTP=OFF -DLIBXML2_WITH_FTP=OFF

  # HTTP/2 for libcurl: the library alone. With mingw's clock_gettime beside GetTickCount64,
  # nghttp2 1.52 calls a fallback it did not compile: the clock is Windows' own.
  build nghttp2 "$(upstream nghttp2 "$nghttp2_version")" \
    -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF \
    -DHAVE_CLOCK_GETTIME=0

  # Without a compiled-in CA file or folder (the build machine's would be found otherwise)
  # Schannel checks servers against the Windows certificate store. nghttp2's header declares
  # its functions as a DLL's unless told the library is static. curl 7.88 offers HTTP/2 over
  # Schannel (ALPN) only when built with Microsoft's compiler, though mingw-w64 has what it
  # needs; it still leaves ALPN off under Wine and before Windows 8.1.
  build curl "$(upstream curl "$curl_version")" \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=ON -DCURL_USE_LIBPSL=OFF \
    -DNGHTTP2_INCLUDE_DIR="$prefix/include" -DNGHTTP2_LIBRARY="$prefix/lib/libnghttp2.a" \
    -DCMAKE_C_FLAGS="-DNGHTTP2_STATICLIB -DHAS_ALPN=1" \
    -DHTTP_ONLY=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_DISABLE_LDAP=ON \
    -DENABLE_MANUAL=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none

  # libsodium builds with autotools; Debian's source has no configure script, so a copy of it
  # gets one (as Debian's own build does), and the unpacked source stays as it came.
  echo "== libsodium" >&2
  cp -a "$(upstream libsodium "$sodium_version")" "$work/libsodium"
  (cd "$work/libsodium" && autoreconf -fi >&2 &&
   ./configure --host=x86_64-w64-mingw32 CC=x86_64-w64-mingw32-gcc-posix \
     --disable-shared --enable-static --prefix="$prefix" >&2 &&
   make -j "$jobs" >&2 && make install >&2)

  # Only the static library, single-threaded: the updater applies one patch at a time.
  build libzstd "$(upstream libzstd "$zstd_version")/build/cmake" \
    -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_PROGRAMS=OFF \
    -DZSTD_BUILD_TESTS=OFF -DZSTD_BUILD_CONTRIB=OFF -DZSTD_LEGACY_SUPPORT=OFF \
    -DZSTD_MULTITHREAD_SUPPORT=OFF

  build googletest /usr/src/googletest -DBUILD_GMOCK=OFF -Dgtest_disable_pthreads=OFF

  touch "$prefix/.complete"
  rm -rf "$work"
fi
echo "$prefix"
