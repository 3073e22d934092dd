#!/usr/bin/env bash
# The install rules and the Debian package, built from this build tree into a scratch folder:
# package_test.sh CMAKE CPACK BUILD_DIR SCRATCH_DIR
set -euo pipefail
cmake=$1 cpack=$2 build=$3 scratch=$4
rm -rf "$scratch"
# cpack and lintian leave files in the temporary folder; theirs is in the scratch folder.
export TMPDIR=$scratch/tmp
mkdir -p "$TMPDIR"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# cmake --install puts the program, its desktop entry and its icon in the usual places.
"$cmake" --install "$build" --prefix "$scratch/prefix" >/dev/null
for file in bin/aktualizace bin/aktualizace-publish share/applications/aktualizace.desktop \
    share/icons/hicolor/scalable/apps/aktualizace.svg share/man/man1/aktualizace.1.gz \
    share/man/man1/aktualizace-publish.1.gz; do
  [ -f "$scratch/prefix/$file" ] || fail "cmake --install did not put $file in place"
done
[ -x "$scratch/prefix/bin/aktualizace" ] || fail "the installed program is not executable"
"$scratch/prefix/bin/aktualizace-publish" --help | grep -q "aktualizace-publish keygen" ||
  fail "the installed aktualizace-publish does not answer --help"

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/package" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; fail "cpack failed"; exit 1; }
packages=("$scratch"/package/aktualizace_*.deb)
[ ${#packages[@]} -eq 1 ] && [ -f "${packages[0]}" ] || { fail "no single package made"; exit 1; }
deb=${packages[0]}
echo "package: $(basename "$deb")"

listing=$(dpkg-deb -c "$deb")
for file in usr/bin/aktualizace usr/bin/aktualizace-publish \
    usr/share/man/man1/aktualizace-publish.1.gz usr/share/applications/aktualizace.desktop \
    usr/share/icons/hicolor/scalable/apps/aktualizace.svg; do
  grep -q " \./$file\$" <<<"$listing" || fail "the package lacks $file"
done

# Dependencies read from the linked libraries, beside those loaded at run time.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for library in libqt6widgets6 libqt6gui6 libqt6core6 libcurl4 libxml2 libssl3 libc6 \
    qt6-qpa-plugins; do
  grep -Eq "(^|, )$library( |,|$)" <<<"$depends" || fail "Depends lacks $library"
done

# The entry as installed: valid, and naming the program and the icon the package holds.
dpkg-deb -x "$deb" "$scratch/root"
entry=$scratch/root/usr/share/applications/aktualizace.desktop
desktop-file-validate "$entry" || fail "desktop-file-validate refused the entry"
grep -qx "Exec=aktualizace" "$entry" || fail "the entry does not start aktualizace"
grep -qx "Icon=aktualizace" "$entry" || fail "the entry does not name the icon"

# lintian refuses nothing at error or warning level.
if ! lintian --fail-on error,warning "$deb" 2>/dev/null; then
  fail "lintian found errors or warnings"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "package, install rules and desktop entry: all checks passed"
