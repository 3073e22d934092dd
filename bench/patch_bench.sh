#!/usr/bin/env bash
# Patch benchmark: a build of 64 MiB and its next version with 1 % of its bytes new (64 runs of
# fresh random bytes at random places), both random bytes, so nothing but the reference makes the
# patch small. The maker's MakePatch runs once; each round then applies the patch as the updater
# would (bench/patch_driver.cpp: hash the installed file, stream the patch into a side file while
# hashing the result, flush, rename), against zstd's own `zstd -d --patch-from` of the same patch
# with a sync, and checks the result byte for byte. A hash row sets our SHA-256 beside
# libsodium's on the same bytes and beside `sha256sum` and `openssl dgst -sha256` of the file.
# The maker's rows make the patch at each of BENCH_PATCH_LEVELS (9 19) through MakePatch and
# through zstd's own `zstd -LEVEL --long=27 --patch-from`, each process timed from its start.
# The arithmetic rows emulate no link: their times at 10 Mbit/s are bytes * 8 / 10^7 s, plus the
# measured apply and hashes for the patch, leaving out the requests' round trips.
# The hostile row feeds six copies of a patch that names 2^27 bytes for a file listed at
# 3,000,000 (zstd's own --patch-from of zeros) side by side through the update's patch route, as
# a build without keys would fetch them, and shows the peak RSS and the largest side file.
# The procedure rows then run the real update (the window, bench/update_driver.cpp) of a program
# folder whose executable is a complete one with the old 64 MiB after its image, against nginx
# behind bench/delay_relay.py at 10 Mbit/s with a round trip of BENCH_PATCH_RTT_MS (100; the
# relay delays each way by half of it): once with a document that offers the patch in
# `zaplaty`, once with one that does not. Bytes moved are the bodies nginx sent; the time is the
# driver's, from the click to the last box, for both alike.
# Usage: bench/patch_bench.sh [ROUNDS]   (default 5; BENCH_PATCH_MIB the build's size, 64;
# BENCH_PATCH_PORT the relay's port, 48620, nginx listening on the next one; the procedure rows
# run BENCH_PATCH_UPDATE_ROUNDS rounds, 1, as each whole update takes a minute;
# BENCH_PATCH_RTT_MS and BENCH_PATCH_LEVELS as above)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
rounds=${1:-5}
size_mib=${BENCH_PATCH_MIB:-64}
port=${BENCH_PATCH_PORT:-48620}
update_rounds=${BENCH_PATCH_UPDATE_ROUNDS:-1}
levels=${BENCH_PATCH_LEVELS:-9 19}
rtt_ms=${BENCH_PATCH_RTT_MS:-100}
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [ROUNDS]" >&2; exit 2; }
[[ $size_mib =~ ^[1-9][0-9]*$ ]] || { echo "BENCH_PATCH_MIB is a number of MiB" >&2; exit 2; }
[[ $update_rounds =~ ^[1-9][0-9]*$ ]] ||
  { echo "BENCH_PATCH_UPDATE_ROUNDS is a number" >&2; exit 2; }
[[ $rtt_ms =~ ^[1-9][0-9]*$ ]] || { echo "BENCH_PATCH_RTT_MS is a number of ms" >&2; exit 2; }
[[ $levels =~ ^[0-9\ ]+$ ]] || { echo "BENCH_PATCH_LEVELS is a list of levels" >&2; exit 2; }

scripts/install-deps.sh bench

build=$PWD/build/bench-patch
work=$build/work
mkdir -p "$work"
nginx_pid=
relay_pid=
cleanup() {
  local pid
  for pid in $nginx_pid $relay_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
echo "== build ($build/build)"
cmake --preset release -B "$build/build" -DAKTUALIZACE_BENCH=ON >/dev/null
cmake --build "$build/build" -j6 --target patch_driver
driver=$build/build/bench/patch_driver

echo "== making a $size_mib MiB build and its next version"
python3 - "$work/old" "$work/new" "$size_mib" <<'PY'
import random, sys
size = int(sys.argv[3]) << 20
rng = random.Random(7)
build = bytearray(rng.randbytes(size))
open(sys.argv[1], "wb").write(build)
runs = 64
run = size // 100 // runs
for i in range(runs):
    at = i * (size // runs) + rng.randrange(size // runs - run)
    build[at:at + run] = rng.randbytes(run)
open(sys.argv[2], "wb").write(build)
PY
whole=$(stat -c %s "$work/new")

value() {  # value NAME FILE: the number a driver printed after NAME
  awk -v n="$1" '$1 == n { print $2 }' "$2"
}

"$driver" hash "$work/new" >"$work/hash.out"
# The hash tools on the same file from the page cache, each process from its start: the
# median of 3 runs in MB/s.
cat "$work/new" >/dev/null
tool_mb_s() {
  local runs=()
  for _ in 1 2 3; do
    runs+=("$(run_timed "$work/tool.stats" "$@" "$work/new")")
  done
  awk -v b="$whole" -v ms="$(median "${runs[@]}")" 'BEGIN { printf "%.0f", b / ms / 1000 }'
}
sha256sum_mb_s=$(tool_mb_s sha256sum)
openssl_mb_s=$(tool_mb_s openssl dgst -sha256)

"$driver" make "$work/old" "$work/new" "$work/patch" >"$work/make.out"
patch_bytes=$(value patch_bytes "$work/make.out")
# zstd's own tool reads our patches: the same form as its --patch-from.
zstd -q -d -f --patch-from="$work/old" "$work/patch" -o "$work/by-zstd"
cmp -s "$work/new" "$work/by-zstd" || { echo "zstd -d --patch-from gave other bytes" >&2; exit 1; }
rm -f "$work/by-zstd"

# The maker's patch at each level, ours against zstd's own tool with the same window; each
# patch is checked to give the next build back.
makers=()
for level in $levels; do
  for maker in ours zstd; do
    rm -f "$work/level.patch"
    if [ "$maker" = ours ]; then
      ms=$(run_timed "$work/make.stats" "$driver" make "$work/old" "$work/new" \
        "$work/level.patch" "$level")
    else
      ms=$(run_timed "$work/make.stats" zstd -q -f "-$level" --long=27 \
        --patch-from="$work/old" "$work/new" -o "$work/level.patch")
    fi
    zstd -q -d -f --memory=128MB --patch-from="$work/old" "$work/level.patch" -o "$work/by-zstd"
    cmp -s "$work/new" "$work/by-zstd" ||
      { echo "the level $level patch of $maker gives other bytes" >&2; exit 1; }
    rm -f "$work/by-zstd"
    bytes=$(stat -c %s "$work/level.patch")
    shown="zstd --long=27 --patch-from"
    [ "$maker" = zstd ] || shown="MakePatch (patch_driver make)"
    makers+=("$(awk -v m="$shown" -v l="$level" -v ms="$ms" -v b="$bytes" -v w="$whole" \
      -v k="$(peak_kib "$work/make.stats")" 'BEGIN {
        printf "| %s | %s | %.2f s | %d B | %.2f %% | %.0f MiB |", m, l, ms / 1000, b,
          100 * b / w, k / 1024 }')")
    echo "  level $level, $maker: $ms ms, $bytes B"
  done
done
rm -f "$work/level.patch"

declare -a apply=() source_hash=() ours=() peer=() peak=()
mkdir -p "$work/program"
for round in $(seq "$rounds"); do
  cp "$work/old" "$work/program/build.exe"
  rm -f "$work/program/next.exe"
  sync
  "$driver" apply "$work/program" build.exe "$work/patch" next.exe >"$work/apply.out"
  cmp -s "$work/new" "$work/program/next.exe" ||
    { echo "round $round: the patched build differs" >&2; exit 1; }
  apply+=("$(value apply_ms "$work/apply.out")")
  source_hash+=("$(value source_hash_ms "$work/apply.out")")
  ours+=("$(awk '$1 ~ /_ms$/ { t += $2 } END { print t }' "$work/apply.out")")
  peak+=("$(value apply_peak_kib "$work/apply.out")")
  rm -f "$work/program/by-zstd"
  sync
  start=$(date +%s%N)
  zstd -q -d -f --patch-from="$work/program/build.exe" "$work/patch" -o "$work/program/by-zstd"
  sync "$work/program/by-zstd"
  end=$(date +%s%N)
  peer+=("$(((end - start) / 1000000))")
  printf '  round %d: hash of the installed %s ms, apply with the result'"'"'s hash %s ms; zstd -d + sync %s ms\n' \
    "$round" "${source_hash[-1]}" "${apply[-1]}" "${peer[-1]}"
done

ours_ms=$(median "${ours[@]}")
read -r share whole_s patched_s time_share <<<"$(awk -v p="$patch_bytes" -v w="$whole" \
  -v ms="$ours_ms" 'BEGIN {
    ws = w * 8 / 1e7; ps = p * 8 / 1e7 + ms / 1000
    printf "%.4f %.2f %.2f %.4f\n", p / w, ws, ps, ps / ws }')"
echo
echo "SHA-256 of the $size_mib MiB build: ours $(value ours_mb_s "$work/hash.out") MB/s and" \
  "libsodium's $(value sodium_mb_s "$work/hash.out") MB/s in 16 KiB pieces in one process;" \
  "openssl dgst -sha256 $openssl_mb_s MB/s, sha256sum $sha256sum_mb_s MB/s (each process" \
  "from its start, median of 3)"
echo
echo "Making the patch, each process from its start to its end (reading both files included):"
echo "| maker | level | time | patch | patch / build | peak RSS |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "${makers[@]}"
echo
echo "Medians of $rounds rounds; at 10 Mbit/s by arithmetic on bytes (no link emulated)"
echo "| build | patch | patch / build | hash of the installed | apply, hashing the result | zstd -d + sync | apply peak RSS | whole at 10 Mbit/s | patched at 10 Mbit/s | patched / whole |"
echo "|---|---|---|---|---|---|---|---|---|---|"
printf '| %s MiB, 1 %% new | %s B | %.2f %% | %s ms | %s ms | %s ms | %.1f MiB | %s s | %s s | %.3f |\n' \
  "$size_mib" "$patch_bytes" "$(awk -v s="$share" 'BEGIN { print s * 100 }')" \
  "$(median "${source_hash[@]}")" "$(median "${apply[@]}")" \
  "$(median "${peer[@]}")" "$(awk -v k="$(median "${peak[@]}")" 'BEGIN { print k / 1024 }')" \
  "$whole_s" "$patched_s" "$time_share"

echo
echo "== six patches naming 2^27 bytes for a file listed at 3,000,000"
mkdir -p "$work/hostile"
head -c 3000000 "$work/old" >"$work/hostile/old.bin"
head -c $((1 << 27)) /dev/zero >"$work/hostile-zeros"
zstd -qq -f --patch-from="$work/hostile/old.bin" "$work/hostile-zeros" -o "$work/hostile.zst"
rm -f "$work/hostile-zeros"
"$driver" hostile "$work/hostile" old.bin "$work/hostile.zst" 3000000 6 >"$work/hostile.out"
hostile_peak=$(awk -v k="$(value hostile_peak_kib "$work/hostile.out")" 'BEGIN { print k / 1024 }')
hostile_side=$(value hostile_largest_side_bytes "$work/hostile.out")
echo "| patch | patches refused | peak RSS | largest side file |"
echo "|---|---|---|---|"
printf '| %s B | %s of 6 | %.1f MiB | %s B |\n' "$(stat -c %s "$work/hostile.zst")" \
  "$(value hostile_failed "$work/hostile.out")" "$hostile_peak" "$hostile_side"
echo "  $(sed -n 's/^hostile_reason //p' "$work/hostile.out")"

echo
echo "== the real update through a link of 10 Mbit/s with a round trip of $rtt_ms ms"
ports_free "$port" "$((port + 1))" || { echo "Set BENCH_PATCH_PORT to a free pair." >&2; exit 1; }
server=$work/server
data=$work/data
mkdir -p "$server" "$data" "$work/installed" "$work/bin"
make_certificates "$server"
cmake --preset release -B "$build/update" -DUPDATE_SERVER_HOST="127.0.0.1:$port" \
  -DUPDATE_SERVER_CA_FILE="$server/ca.pem" -DBUILD_TESTING=ON -DAKTUALIZACE_BENCH=ON >/dev/null
cmake --build "$build/update" -j6 --target whole_update_driver make_pe
update_driver=$build/update/bench/whole_update_driver
printf '#!/bin/sh\nexit 0\n' >"$work/bin/xdg-open"
chmod 755 "$work/bin/xdg-open"

# The installed executable and the new build: complete executables, each with one of the two
# versions' bytes after its image.
"$build/update/tests/make_pe" "$work/installed/dulmaron.exe" 5.3.12.1 >/dev/null
cat "$work/old" >>"$work/installed/dulmaron.exe"
"$build/update/tests/make_pe" "$work/new-build" 5.3.13.0 >/dev/null
cat "$work/new" >>"$work/new-build"
rm -f "$work/program-patch"
"$driver" make "$work/installed/dulmaron.exe" "$work/new-build" "$work/program-patch" >/dev/null
declare -A served
read_addresses "$port" "$update_driver" "$work/installed/dulmaron.exe"
from_hash=$(sha256sum "$work/installed/dulmaron.exe" | cut -d' ' -f1)
to_hash=$(sha256sum "$work/new-build" | cut -d' ' -f1)
mkdir -p "$(dirname "$data${served[build]}")"
cp "$work/new-build" "$data${served[build]}"
cp "$work/program-patch" "$data${served[build]}.$from_hash.zst"
zaplaty="$tmp_exe=$from_hash:$(stat -c %s "$work/program-patch"):$(stat -c %s "$work/new-build"):$to_hash"
document() {  # document [ZAPLATY]
  printf '<?xml version="1.0" encoding="UTF-8"?>\n<aktualizace><verze>5.3.13.0</verze>'
  printf '<popis>Benchmark</popis><soubory></soubory><dulezitost>2</dulezitost>'
  [ -z "${1:-}" ] || printf '<zaplaty>%s</zaplaty>' "$1"
  printf '</aktualizace>\n'
}
chmod -R a+rX "$data"
cat "$data${served[build]}" "$data${served[build]}.$from_hash.zst" >/dev/null

write_nginx_config "$server" "$((port + 1))" "$data" 1 "$server/access.log"
nginx -e "$server/error.log" -c "$server/nginx.conf" -p "$server" -g 'daemon off;' &
nginx_pid=$!
python3 bench/delay_relay.py --listen "$port" --target "$((port + 1))" --delay-ms "$((rtt_ms / 2))" \
  --rate-mbit 10 >"$server/relay.log" 2>&1 &
relay_pid=$!
echo ok >"$data/ready"
for _ in $(seq 100); do
  curl -sf --cacert "$server/ca.pem" -o /dev/null "https://127.0.0.1:$port/ready" && break
  sleep 0.1
done

# run_procedure patched|whole: prints the update's time in ms and the body bytes nginx sent.
run_procedure() {
  local status from
  if [ "$1" = patched ]; then document "$zaplaty"; else document; fi >"$data${served[info]}"
  chmod a+r "$data${served[info]}"
  for _ in $(seq 30); do
    rm -rf "$work/program"
    cp -r "$work/installed" "$work/program"
    sync
    from=$(stat -c %s "$server/access.log" 2>/dev/null || echo 0)
    status=0
    PATH=$work/bin:$PATH "$update_driver" "$work/program/dulmaron.exe" >"$work/driver.log" 2>&1 ||
      status=$?
    # A program of the same name running elsewhere on the machine stops the update.
    [ "$status" -eq 3 ] || break
    sleep 3
  done
  [ "$status" -eq 0 ] || { echo "the $1 update failed:" >&2; cat "$work/driver.log" >&2; exit 1; }
  cmp -s "$work/new-build" "$work/program/$tmp_exe" ||
    { echo "the $1 update installed other bytes" >&2; exit 1; }
  printf '%s %s\n' "$(sed -n 's/.*updated in \([0-9]*\) ms.*/\1/p' "$work/driver.log")" \
    "$(tail -c +"$((from + 1))" "$server/access.log" | awk '{ b += $4 } END { print b + 0 }')"
}
declare -a patched_ms=() patched_bytes=() whole_ms=() whole_bytes=()
for round in $(seq "$update_rounds"); do
  read -r ms bytes <<<"$(run_procedure patched)"
  patched_ms+=("$ms")
  patched_bytes+=("$bytes")
  read -r ms bytes <<<"$(run_procedure whole)"
  whole_ms+=("$ms")
  whole_bytes+=("$bytes")
  printf '  round %d: patched %s ms, %s B; whole %s ms, %s B\n' "$round" "${patched_ms[-1]}" \
    "${patched_bytes[-1]}" "${whole_ms[-1]}" "${whole_bytes[-1]}"
done
p_ms=$(median "${patched_ms[@]}")
w_ms=$(median "${whole_ms[@]}")
p_bytes=$(median "${patched_bytes[@]}")
w_bytes=$(median "${whole_bytes[@]}")
procedure_bytes_share=$(awk -v p="$p_bytes" -v w="$w_bytes" 'BEGIN { printf "%.4f", p / w }')
procedure_time_share=$(awk -v p="$p_ms" -v w="$w_ms" 'BEGIN { printf "%.4f", p / w }')
echo
echo "Medians of $update_rounds rounds of the real update, 10 Mbit/s, round trip $rtt_ms ms;"
echo "the driver's time from the click to the last box"
echo "| update | bytes moved | time | patched / whole bytes | patched / whole time |"
echo "|---|---|---|---|---|"
printf '| whole file | %s B | %.2f s | | |\n' "$w_bytes" "$(awk -v v="$w_ms" 'BEGIN { print v / 1000 }')"
printf '| patch | %s B | %.2f s | %.2f %% | %.3f |\n' "$p_bytes" \
  "$(awk -v v="$p_ms" 'BEGIN { print v / 1000 }')" \
  "$(awk -v s="$procedure_bytes_share" 'BEGIN { print s * 100 }')" "$procedure_time_share"

echo
goals=0
check() {  # check TEXT VALUE LIMIT
  if awk -v v="$2" -v m="$3" 'BEGIN { exit !(v <= m) }'; then
    echo "Goal: $1 <= $3: met ($2)"
  else
    echo "Goal: $1 <= $3: NOT met ($2)"
    goals=1
  fi
}
check "patch / build" "$share" 0.05
check "patched / whole at 10 Mbit/s" "$time_share" 0.1
check "the real update's bytes, patched / whole" "$procedure_bytes_share" 0.05
check "the real update's time, patched / whole" "$procedure_time_share" 0.1
check "six hostile patches' peak RSS, MiB (the patch budget)" "$hostile_peak" 320
check "the hostile patches' largest side file, bytes (the listed result)" "$hostile_side" 3000000
exit "$goals"
