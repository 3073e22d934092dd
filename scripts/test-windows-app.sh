#!/usr/bin/env bash
# The Windows app as a user gets it, under Wine and Xvfb: the release (scripts/windows-release.sh)
# built for the local test server (tests/server/) on localhost:PORT with that server's CA and
# signed with a certificate made for this run; every signature checked by osslsigncode, which
# must also refuse an unsigned and a changed file. As an unprivileged user with a Wine prefix of
# its own: the installer runs silently, the app updates Dulmaron through its window (keys and
# clicks from outside, with xdotool), the files are compared byte for byte with what the server
# served, the installed maker's tool makes a key and a release and checks the server's tree,
# and the uninstaller runs silently and leaves nothing. Every process it starts (the server,
# Xvfb, the prefix's wineserver) is stopped however it ends.
# Usage: [AKTUALIZACE_WINDOWS_APP_PORT=port] scripts/test-windows-app.sh
set -euo pipefail
cd "$(dirname "$0")/.."
checkout=$PWD
port=${AKTUALIZACE_WINDOWS_APP_PORT:-29405}
scripts/install-deps.sh windows-app

stage() { echo "== $1 ($(date +%T))" >&2; }
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
wait_until() { # SECONDS COMMAND...
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.3
  done
}

# Everything of this run lies below one folder that the unprivileged user may enter, whatever
# the checkout's own rights; the build itself stays in the checkout, so a second run reuses it.
base=$checkout/build/windows-app-test
work=${TMPDIR:-/tmp}/aktualizace-windows-app-$port
rm -rf "$work"
mkdir -p "$base" "$work"
chmod 755 "$work"

server_pid=
xvfb_pid=
wm_pid=
as_user=()
[ "$(id -u)" -eq 0 ] && as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
home=$work/wine-home
# Wine's server keeps its socket folder in the temporary folder and never removes it.
wine_tmp=$work/tmp
wine_env=(env HOME="$home" WINEPREFIX="$home/prefix" TMPDIR="$wine_tmp" WINEDEBUG=-all
          WINEDLLOVERRIDES="mscoree,mshtml=" LANG=cs_CZ.UTF-8)
as_wine_user() { "${as_user[@]}" "${wine_env[@]}" DISPLAY="${DISPLAY:-}" "$@"; }
stop_all() {
  trap - EXIT INT TERM HUP
  # The prefix is this run's own: stopping its wineserver ends every Windows process in it.
  if [ -d "$home/prefix" ]; then
    as_wine_user wineserver -k 2>/dev/null || true
  fi
  local pid
  for pid in $server_pid $wm_pid $xvfb_pid; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in $server_pid $wm_pid $xvfb_pid; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap stop_all EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

stage "The test server on localhost:$port"
server=$work/server
demo=$work/demo
mkdir -p "$server"
# The demo's programs and server tree, laid out by the maker's tool built for this machine (the
# normal test build's, which the test command has built by now) and signed with a key of this
# run; the app under test trusts no key, so it reads the documents as a build without keys does.
# A build configured already is left as it is: the test command runs that build's tests beside
# this stage, and configuring again rewrites files they read.
[ -f build/test/build.ninja ] || cmake --preset test >/dev/null
cmake --build --preset test --target make_pe aktualizace_publish >/dev/null
host=$PWD/build/test
mkdir -p "$demo"
"$host/publish/aktualizace-publish" keygen "$demo/demo-signing.key" >/dev/null
python3 scripts/demo_data.py "$host/tests/make_pe" "$host/publish/aktualizace-publish" "$demo" \
  >/dev/null
# The new build the update starts is a real Windows program that opens a window of its own.
x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -municode -mwindows -static \
  -Iprofiles tests/tools/StartedBuild.cpp -o "$demo/server-root/data/dulmaron5/dulmarona.exe"
# Every document lists its files' sizes and hashes, which a build without keys holds them to:
# the build's entry follows the program put in its place (the signature no longer holds, and
# the app under test trusts no key).
python3 - "$demo/server-root/data/dulmaron5" <<'PY'
import hashlib, pathlib, re, sys
folder = pathlib.Path(sys.argv[1])
build = (folder / "dulmarona.exe").read_bytes()
entry = "dulmarona.exe=%d:%s" % (len(build), hashlib.sha256(build).hexdigest())
for document in folder.glob("*.php"):
    text = document.read_bytes().decode("utf-8")
    listed = re.sub(r"dulmarona\.exe=\d+:[0-9a-f]{64}", entry, text)
    if listed == text:
        sys.exit("%s lists no dulmarona.exe" % document)
    document.write_bytes(listed.encode("utf-8"))
PY
# Wine's Schannel checks RSA signatures only reliably.
python3 tests/server/test_server.py --state "$server" --port "$port" --root "$demo/server-root" \
  --rsa --ignore-stdin </dev/null >"$work/server.ready" 2>"$work/server.log" &
server_pid=$!
if ! wait_until 30 test -s "$work/server.ready"; then
  echo "the test server did not start (is port $port in use?):" >&2
  cat "$work/server.log" >&2
  exit 1
fi
chmod -R a+rX "$server"

stage "A throwaway code-signing certificate"
sign=$work/sign
mkdir -p "$sign"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Aktualizace test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
  -keyout "$sign/ca.key" -out "$sign/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=Aktualizace test signer" \
  -keyout "$sign/signer.key" -out "$sign/signer.csr" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' \
  >"$sign/signer.ext"
openssl x509 -req -in "$sign/signer.csr" -CA "$sign/ca.pem" -CAkey "$sign/ca.key" \
  -CAcreateserial -days 2 -extfile "$sign/signer.ext" -out "$sign/signer.pem" 2>/dev/null
password=$(openssl rand -hex 12)
openssl pkcs12 -export -inkey "$sign/signer.key" -in "$sign/signer.pem" -certfile "$sign/ca.pem" \
  -passout "pass:$password" -out "$sign/signer.p12"

stage "The release for the test server"
out=$base/release
# The CA path is this run's; only the files that name it are built again.
CODESIGN_PKCS12=$sign/signer.p12 CODESIGN_PASSWORD=$password \
  UPDATE_SERVER_HOST=localhost:$port UPDATE_SERVER_CA_FILE=$server/ca.pem \
  AKTUALIZACE_WINDOWS_OUT=$out scripts/windows-release.sh
installer=$(find "$out" -maxdepth 1 -name 'aktualizace-*-setup.exe' | head -n 1)
[ -n "$installer" ] || { echo "no installer in $out" >&2; exit 1; }

stage "Signatures"
verify() { osslsigncode verify -CAfile "$sign/ca.pem" -in "$1" >"$work/verify.log" 2>&1; }
mapfile -t signed < <(find "$out/aktualizace" \( -name '*.exe' -o -name '*.dll' \); echo "$installer")
for file in "${signed[@]}"; do
  verify "$file" || fail "the signature of ${file#"$out/"} does not verify: $(tail -n 3 "$work/verify.log")"
done
verify "$out/cmake/app/aktualizace.exe" && fail "osslsigncode verified an unsigned exe"
cp "$installer" "$work/changed.exe"
# One byte of the packed data, far from the signature at the end.
printf 'X' | dd of="$work/changed.exe" bs=1 seek=$(($(stat -c %s "$installer") / 2)) \
  conv=notrunc status=none
verify "$work/changed.exe" && fail "osslsigncode verified a changed installer"

stage "Wine and Xvfb"
mkdir -p "$home" "$wine_tmp"
setup=$work/$(basename "$installer")
cp "$installer" "$setup"
mkdir -p "$work/programs" "$work/records"
cp -r "$demo/programs/Dulmaron" "$work/programs/"
# A read-only extra file: Windows refuses to replace one unless its attribute goes first.
chmod a-w "$work/programs/Dulmaron/dulmaron.dll"
cp -r "$work/programs/Dulmaron" "$work/installed-before"
if [ "$(id -u)" -eq 0 ]; then
  chown -R nobody:nogroup "$home" "$wine_tmp" "$work/programs" "$work/records"
fi
chmod a+r "$setup"
exec 5>"$work/display"
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 5>&-
wait_until 20 test -s "$work/display" || { echo "Xvfb did not start" >&2; exit 1; }
DISPLAY=:$(head -n 1 "$work/display")
export DISPLAY

# A window manager, as on a desktop: it decides which window has the keyboard, and a program
# that only claims the foreground in Windows' own bookkeeping does not get it.
start_window_manager() {
  mkdir -p "$work/wm-home"
  HOME="$work/wm-home" openbox --sm-disable >"$work/wm.log" 2>&1 &
  wm_pid=$!
  wait_until 20 bash -c 'xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"' ||
    { echo "openbox did not start: $(cat "$work/wm.log")" >&2; exit 1; }
}
start_window_manager
as_wine_user wine wineboot --init >/dev/null 2>&1 || true
as_wine_user wineserver -w
[ -f "$home/prefix/system.reg" ] || { echo "wineboot made no Wine prefix" >&2; exit 1; }
drive_c=$home/prefix/drive_c
target="$drive_c/Program Files/Aktualizace"
shortcut="$drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Aktualizace.lnk"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Aktualizace'

wait_window() { # SECONDS NAME_REGEX: prints the visible window whose title matches
  local deadline=$((SECONDS + $1)) window
  while [ "$SECONDS" -lt "$deadline" ]; do
    window=$(xdotool search --onlyvisible --name "$2" 2>/dev/null | head -n 1 || true)
    [ -n "$window" ] && { echo "$window"; return 0; }
    sleep 0.3
  done
  return 1
}
# A click on a button not enabled yet does nothing: clicked again until the next window shows.
click_until() { # SECONDS WINDOW X Y NAME_REGEX
  local deadline=$((SECONDS + $1)) found
  while [ "$SECONDS" -lt "$deadline" ]; do
    xdotool mousemove --window "$2" "$3" "$4" click 1
    if found=$(wait_window 3 "$5"); then
      echo "$found"
      return 0
    fi
  done
  return 1
}
shots=$checkout/build/screenshots
mkdir -p "$shots"

stage "The installer's wizard"
# Its welcome and folder pages show the app's own picture; Escape and the confirmation's default
# button leave it without installing anything.
as_wine_user wine "$setup" </dev/null >/dev/null 2>&1 &
wizard_pid=$!
if wait_window 60 '^Instalace Aktualizace' >/dev/null; then
  sleep 2
  import -window root "$shots/windows-installer-welcome.png" 2>/dev/null || true
  xdotool key Return
  sleep 2
  import -window root "$shots/windows-installer-folder.png" 2>/dev/null || true
  xdotool key Escape
  sleep 1
  xdotool key Return
  wait_until 30 bash -c "! kill -0 $wizard_pid 2>/dev/null" || fail "the wizard did not end on Escape"
  [ -e "$target" ] && fail "the wizard left without installing installed: $(ls "$target" | head -n 3)"
else
  fail "the installer's wizard did not appear"
fi
kill "$wizard_pid" 2>/dev/null || true
wait "$wizard_pid" 2>/dev/null || true

stage "Silent install"
as_wine_user wine "$setup" /S </dev/null >/dev/null 2>&1 ||
  fail "the silent installer ended with an error"
for file in $(cd "$out/aktualizace" && find . -type f); do
  cmp -s "$out/aktualizace/$file" "$target/$file" || fail "installed ${file#./} differs or is missing"
done
[ -f "$target/uninstall.exe" ] || fail "no uninstaller installed"
[ -f "$target/uninstall.exe" ] && ! verify "$target/uninstall.exe" &&
  fail "the uninstaller's signature does not verify: $(tail -n 3 "$work/verify.log")"
[ -f "$shortcut" ] || fail "no Start-menu shortcut"
strings -el "$shortcut" 2>/dev/null | grep -qF 'C:\Program Files\Aktualizace\aktualizace.exe' ||
  fail "the shortcut does not lead to the installed aktualizace.exe"
as_wine_user wine reg query "$key" </dev/null >"$work/key.txt" 2>/dev/null || true
tr -d '\r' <"$work/key.txt" >"$work/key.lf"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$out/cmake/CMakeCache.txt")
expect_value() { # NAME TYPE VALUE
  grep -qxF "    $1    $2    $3" "$work/key.lf" || fail "uninstall key: no $1 = $3"
}
expect_value DisplayName REG_SZ "Aktualizace"
expect_value DisplayVersion REG_SZ "$version"
expect_value Publisher REG_SZ "Aktualizace developers"
expect_value InstallLocation REG_SZ 'C:\Program Files\Aktualizace'
expect_value DisplayIcon REG_SZ 'C:\Program Files\Aktualizace\aktualizace.exe,0'
expect_value UninstallString REG_SZ '"C:\Program Files\Aktualizace\uninstall.exe"'
expect_value QuietUninstallString REG_SZ '"C:\Program Files\Aktualizace\uninstall.exe" /S'
expect_value NoModify REG_DWORD 0x1
expect_value NoRepair REG_DWORD 0x1
size_kib=$(sed -n 's/^    EstimatedSize    REG_DWORD    //p' "$work/key.lf")
folder_kib=$(du -sk "$out/aktualizace" | cut -f1)
if [ -z "$size_kib" ] || [ $((size_kib)) -lt $((folder_kib / 2)) ] ||
  [ $((size_kib)) -gt $((folder_kib * 2)) ]; then
  fail "uninstall key: EstimatedSize ${size_kib:-missing} KiB is not the folder's $folder_kib KiB"
fi

stage "The installer and the uninstaller while the updater runs"
# Neither replaces nor removes the files of a running updater: each says so in Czech, a silent
# one ends with exit code 2. The uninstaller runs in place (_?=, unquoted as NSIS wants it,
# through cmd), so its own exit code counts.
(cd "$work/programs" &&
  exec "${as_user[@]}" "${wine_env[@]}" DISPLAY="$DISPLAY" \
    wine "C:\\Program Files\\Aktualizace\\aktualizace.exe" </dev/null >"$work/running.log" 2>&1) &
running_pid=$!
uninstall_in_place=(wine cmd /c 'C:\Program Files\Aktualizace\uninstall.exe')
in_place=('_?=C:\Program' 'Files\Aktualizace')
if running=$(wait_window 120 '^Aktualizace'); then
  touch -d '2000-01-01 00:00' "$target/aktualizace-publish.exe"
  status=0
  as_wine_user wine "$setup" /S </dev/null >/dev/null 2>&1 || status=$?
  [ "$status" -eq 2 ] || fail "the silent installer ended with $status while the updater ran, not 2"
  [ "$(stat -c %Y "$target/aktualizace-publish.exe")" -eq "$(date -d '2000-01-01 00:00' +%s)" ] ||
    fail "the installer replaced the installed files while the updater ran"
  status=0
  as_wine_user "${uninstall_in_place[@]}" /S "${in_place[@]}" </dev/null >/dev/null 2>&1 ||
    status=$?
  [ "$status" -eq 2 ] || fail "the silent uninstaller ended with $status while the updater ran, not 2"
  [ -f "$target/aktualizace.exe" ] && [ -f "$shortcut" ] ||
    fail "the uninstaller removed files while the updater ran"
  # What a user sees instead, and Storno (Escape) ends each.
  for run in installer uninstaller; do
    if [ "$run" = installer ]; then
      as_wine_user wine "$setup" </dev/null >/dev/null 2>&1 &
      title='^Instalace Aktualizace'
    else
      as_wine_user "${uninstall_in_place[@]}" "${in_place[@]}" </dev/null >/dev/null 2>&1 &
      title='^Odinstalace Aktualizace'
    fi
    box_pid=$!
    if box=$(wait_window 60 "$title"); then
      sleep 2
      import -window root "$shots/windows-$run-updater-running.png" 2>/dev/null || true
      xdotool windowactivate --sync "$box" key Escape 2>/dev/null || xdotool key Escape
      wait_until 30 bash -c "! kill -0 $box_pid 2>/dev/null" || fail "the $run's box did not end on Storno"
    else
      fail "the $run showed no box while the updater ran"
    fi
    kill "$box_pid" 2>/dev/null || true
    wait "$box_pid" 2>/dev/null || true
  done
  [ -f "$target/aktualizace.exe" ] || fail "the uninstaller's box left without the installed files"
  # Closed as a user closes it: the window manager's Alt+F4.
  xdotool windowactivate --sync "$running" key alt+F4 2>/dev/null || true
else
  fail "the installed window did not appear"
fi
wait_until 30 bash -c "! kill -0 $running_pid 2>/dev/null" || fail "the running updater did not end"
kill "$running_pid" 2>/dev/null || true
wait "$running_pid" 2>/dev/null || true

stage "The installed maker's tool"
# The tool makers of Windows programs release with: its version, a key, a release and a check
# of the test server's tree, each as the unprivileged user.
tool='C:\Program Files\Aktualizace\aktualizace-publish.exe'
tool_work=$work/tool
mkdir -p "$tool_work"
"$host/tests/make_pe" "$tool_work/tremby.exe" 1.6.0.0 >/dev/null
# Czech text from a file: Wine would read arguments in this machine's locale, not as UTF-8.
printf 'Úprava číselníků\n' >"$tool_work/popis.txt"
[ "$(id -u)" -eq 0 ] && chown -R nobody:nogroup "$tool_work"
as_wine_user wine "$tool" --version </dev/null >"$work/tool-version.txt" 2>&1 || true
grep -qF "aktualizace-publish $version" "$work/tool-version.txt" ||
  fail "the installed tool's --version: $(head -c 300 "$work/tool-version.txt")"
as_wine_user wine "$tool" keygen "Z:$tool_work/publisher.key" </dev/null \
  >"$work/tool-keygen.txt" 2>/dev/null || fail "the installed tool's keygen failed"
[ "$(head -n 1 "$work/tool-keygen.txt" | tr -d '\r' | wc -c)" -eq 45 ] ||
  fail "keygen printed no public key: $(head -c 300 "$work/tool-keygen.txt")"
as_wine_user wine "$tool" release --program Tremby --build "Z:$tool_work/tremby.exe" \
  --popis-file "Z:$tool_work/popis.txt" --dulezitost 2 --key "Z:$tool_work/publisher.key" \
  --out "Z:$tool_work/tree" </dev/null >"$work/tool-release.txt" 2>&1 ||
  fail "the installed tool's release failed: $(head -c 600 "$work/tool-release.txt")"
iconv -f windows-1250 -t UTF-8 "$tool_work/tree/data/tremby/tremby.php" 2>/dev/null |
  grep -qF '<popis>Úprava číselníků</popis>' ||
  fail "the installed tool's release wrote no document with the description"
[ -f "$tool_work/tree/data/tremby/trembya.exe" ] || fail "the installed tool's release wrote no build"
as_wine_user wine "$tool" check --server "localhost:$port" --keys none --program ruv \
  --tree "Z:$demo/server-root" </dev/null >"$work/tool-check.txt" 2>&1 ||
  fail "the installed tool's check found faults: $(head -c 1200 "$work/tool-check.txt")"
grep -qF 'Růvalky: right' "$work/tool-check.txt" ||
  fail "the installed tool's check: $(head -c 1200 "$work/tool-check.txt")"

stage "An update through the installed window"
record=$work/records/started.txt
(cd "$work/programs" &&
  exec "${as_user[@]}" "${wine_env[@]}" DISPLAY="$DISPLAY" AKTUALIZACE_TEST_RECORD="Z:$record" \
    wine "C:\\Program Files\\Aktualizace\\aktualizace.exe" </dev/null >"$work/app.log" 2>&1) &
app_pid=$!
# The window's fixed layout, in its own pixels: "Vybrat soubor programu..." at (260, 10),
# "Aktualizovat" at (10, 160).
if window=$(wait_window 120 '^Aktualizace'); then
  if click_until 30 "$window" 335 24 '^Vyberte soubor' >/dev/null; then
    # The system's own dialog, in Program Files, its type box naming the program alone.
    sleep 2
    import -window root "$shots/windows-file-dialog.png" 2>/dev/null || true
    # Keys go wherever the window manager has put the keyboard, as a user's do: the whole
    # path, as the dialog opened elsewhere.
    xdotool type --delay 30 "Z:${work//\//\\}\\programs\\Dulmaron\\dulmaron.exe"
    xdotool key Return
    if click_until 60 "$window" 140 174 '^Confirm$' >/dev/null; then
      xdotool key Return
      if done_box=$(wait_window 60 '^Information$'); then
        wait_until 20 test -s "$record" || fail "the new build was not started"
        # The started build takes the foreground as it opens its window; a moment later the box
        # that came after it must hold it again, so the user's Return reaches the box.
        wait_until 20 test -s "$record.foreground" || fail "the started build saw no foreground"
        grep -qx 'foreground=Information' "$record.foreground" 2>/dev/null ||
          fail "the final box did not take the foreground back: $(cat "$record.foreground" 2>/dev/null)"
        import -window root "$shots/windows-final-box.png" 2>/dev/null || true
        focused=$(xdotool getwindowfocus getwindowname 2>/dev/null || true)
        [ "$focused" = "Information" ] || fail "the keyboard is with \"$focused\", not the final box"
        xdotool key Return
        wait_until 10 bash -c "! xdotool search --onlyvisible --name '^Information$' >/dev/null" ||
          fail "the final box did not close on Return"
        xdotool windowclose "$done_box" 2>/dev/null || true
      else
        fail "no final information box"
      fi
    else
      fail "no confirmation box"
    fi
  else
    fail "the file dialog did not open"
  fi
else
  fail "the installed window did not appear"
fi
wait_until 30 bash -c "! kill -0 $app_pid 2>/dev/null" || fail "the window did not end"
kill "$app_pid" 2>/dev/null || true
wait "$app_pid" 2>/dev/null || true
grep -qx 'name=dulmarona.exe' "$record" 2>/dev/null || fail "the started build is not dulmarona.exe"

stage "The program folder"
served=$demo/server-root/data/dulmaron5
program=$work/programs/Dulmaron
same() { # FILE EXPECTED_FILE
  cmp -s "$program/$1" "$2" || fail "$1 is not byte for byte $(basename "$2")"
}
same dulmarona.exe "$served/dulmarona.exe"
same dulmaron.dll "$served/dulmaron.dll"
same napoveda.txt "$served/napoveda.txt"
same dulmaron.exe.bak "$work/installed-before/dulmaron.exe"
same dulmaron.dll.old "$work/installed-before/dulmaron.dll"
same dulmaron.exe "$work/installed-before/dulmaron.exe"
expected="dulmaron.dll dulmaron.dll.old dulmaron.exe dulmaron.exe.bak dulmarona.exe napoveda.txt"
names=$(cd "$program" && find . -mindepth 1 -printf '%P\n' | sort | paste -sd ' ')
[ "$names" = "$expected" ] || fail "the program folder holds: $names"

stage "The program dialog on the Windows Qt"
# The window's test built for Windows beside the release, run with the installed folder's Qt:
# the dialog is the system's, opens in Program Files, names the program alone in its type box
# and lists the program in any letter case, as Windows' names go.
nice -n "${AKTUALIZACE_BUILD_NICENESS:-0}" cmake --build "$out/cmake" --target program_dialog_win_test \
  >/dev/null
dialog_test=$work/dialog-test
cp -r "$out/aktualizace" "$dialog_test"
cp "$out/cmake/tests/window_win/program_dialog_win_test.exe" "$dialog_test/"
chmod -R a+rX "$dialog_test"
as_wine_user wine "$dialog_test/program_dialog_win_test.exe" </dev/null >"$work/dialog-test.log" 2>&1 ||
  fail "the program dialog's test: $(grep -v 'Read access denied' "$work/dialog-test.log" | tail -n 20)"
grep -q '^\[  PASSED  \] 2 tests' "$work/dialog-test.log" ||
  fail "the program dialog's test ran no test: $(tail -n 5 "$work/dialog-test.log")"

stage "Nothing of the session among the user's settings"
# The file dialog's history and layout would go to HKCU\Software\QtProject.
check_no_user_settings() {
  as_wine_user wine reg query 'HKCU\Software\QtProject' </dev/null >/dev/null 2>&1 &&
    fail "the session left HKCU\\Software\\QtProject in the registry"
  find "$home" -iname 'QtProject*' | grep -q . &&
    fail "the session left settings files: $(find "$home" -iname 'QtProject*' | head -n 3)"
  return 0
}
check_no_user_settings

stage "The version resource and the icon"
# What Explorer's Details tab shows of each executable, read by pefile.
check_version_resource() { # EXE DESCRIPTION
  /usr/bin/python3 - "$1" "$2" "$version" <<'EOF_PY' || fail "the version resource of ${1##*/}"
import sys
import pefile

path, description, version = sys.argv[1:]
pe = pefile.PE(path)
strings = {}
for info in getattr(pe, "FileInfo", [[]])[0]:
    for table in getattr(info, "StringTable", []):
        strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
expected = {"FileDescription": description, "ProductName": "Aktualizace",
            "FileVersion": version, "ProductVersion": version,
            "OriginalFilename": path.rsplit("/", 1)[-1],
            "LegalCopyright": "\u00a9 2026 Aktualizace developers"}
wrong = {k: strings.get(k) for k, v in expected.items() if strings.get(k) != v}
major, minor, patch = (int(part) for part in version.split("."))
fixed = pe.VS_FIXEDFILEINFO[0]
if (fixed.FileVersionMS, fixed.FileVersionLS) != ((major << 16) | minor, patch << 16):
    wrong["fixed file version"] = (hex(fixed.FileVersionMS), hex(fixed.FileVersionLS))
if wrong:
    sys.exit(f"{path}: {wrong}")
EOF_PY
}
check_version_resource "$target/aktualizace.exe" "Aktualizace programů"
check_version_resource "$target/aktualizace-publish.exe" "Vydávání aktualizací programů"
# The icon group Explorer picks its sizes from.
check_icon_sizes() { # EXE SIZES...
  local exe=$1
  shift
  /usr/bin/python3 - "$exe" "$@" <<'EOF_PY' || fail "the icon sizes of ${exe##*/}"
import struct
import sys

import pefile

pe = pefile.PE(sys.argv[1])
expected = sorted(int(size) for size in sys.argv[2:])
for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
    if entry.id != pefile.RESOURCE_TYPE["RT_GROUP_ICON"]:
        continue
    data = entry.directory.entries[0].directory.entries[0].data.struct
    group = pe.get_data(data.OffsetToData, data.Size)
    count = struct.unpack_from("<H", group, 4)[0]
    sizes = sorted(group[6 + 14 * i] or 256 for i in range(count))
    if sizes != expected:
        sys.exit(f"icon sizes {sizes}, not {expected}")
    sys.exit(0)
sys.exit("no icon group")
EOF_PY
}
check_icon_sizes "$target/aktualizace.exe" 16 24 32 48 256
check_icon_sizes "$target/aktualizace-publish.exe" 16 24 32 48 256
# The one manifest each executable carries: the rights it asks for, the Windows versions it was
# written for and, for the maker's tool, the UTF-8 code page.
check_manifest() { # EXE LEVEL CODE_PAGE ("" for none)
  /usr/bin/python3 - "$@" <<'EOF_PY' || fail "the manifest of ${1##*/}"
import sys
import xml.etree.ElementTree as ET

import pefile

path, level, code_page = sys.argv[1:]
pe = pefile.PE(path)
manifests = []
resources = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
for entry in resources.entries if resources else []:
    if entry.id == pefile.RESOURCE_TYPE["RT_MANIFEST"]:
        for name in entry.directory.entries:
            for language in name.directory.entries:
                data = language.data.struct
                manifests.append((name.id, pe.get_data(data.OffsetToData, data.Size)))
if [name for name, _ in manifests] != [1]:
    sys.exit(f"manifests {[name for name, _ in manifests]}, not one of ID 1")
root = ET.fromstring(manifests[0][1])
found = {
    "level": [e.get("level") for e in root.iter("{urn:schemas-microsoft-com:asm.v3}requestedExecutionLevel")],
    "supportedOS": sorted(e.get("Id") for e in root.iter("{urn:schemas-microsoft-com:compatibility.v1}supportedOS")),
    "activeCodePage": [e.text for e in root.iter("{http://schemas.microsoft.com/SMI/2019/WindowsSettings}activeCodePage")],
}
expected = {
    "level": [level],
    # Windows 7, 8, 8.1, and 10 and 11.
    "supportedOS": sorted(["{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
                           "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
                           "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
                           "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"]),
    "activeCodePage": [code_page] if code_page else [],
}
wrong = {k: v for k, v in found.items() if v != expected[k]}
if wrong:
    sys.exit(f"{path}: {wrong}")
EOF_PY
}
check_manifest "$target/aktualizace.exe" requireAdministrator ""
check_manifest "$target/aktualizace-publish.exe" asInvoker UTF-8

stage "Silent uninstall"
as_wine_user wine "C:\\Program Files\\Aktualizace\\uninstall.exe" /S </dev/null >/dev/null 2>&1 ||
  fail "the silent uninstaller ended with an error"
# The uninstaller runs on from a copy of itself in the temporary folder.
all_gone() {
  [ ! -e "$target" ] && [ ! -e "$shortcut" ] &&
    ! as_wine_user wine reg query "$key" </dev/null >/dev/null 2>&1
}
wait_until 60 all_gone || {
  [ -e "$target" ] && fail "left after uninstalling: $(cd "$target" && find . | head -n 5 | paste -sd ' ')"
  [ -e "$shortcut" ] && fail "the shortcut is left after uninstalling"
  as_wine_user wine reg query "$key" </dev/null >/dev/null 2>&1 &&
    fail "the uninstall key is left after uninstalling"
}

# Wine writes the user's registry to user.reg as its server ends.
check_user_reg() {
  as_wine_user wineserver -k 2>/dev/null || true
  as_wine_user wineserver -w 2>/dev/null || true
  grep -qi 'QtProject' "$home/prefix/user.reg" &&
    fail "user.reg holds the file dialog's settings (QtProject)"
  return 0
}
check_user_reg

[ "$failures" -eq 0 ] || { echo "$failures checks failed" >&2; exit 1; }
echo "The Windows app passed: signatures, silent install, an update through the window, silent uninstall."
