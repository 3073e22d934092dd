#!/usr/bin/env bash
# Patch benchmark: a build of 64 MiB and its next version with 1 % of its bytes new (64 runs of
# fresh random bytes at random places), both random bytes, so nothing but the reference makes the
# patch small. The maker's MakePatch runs once; each round then applies the patch as the updater
# would (bench/patch_driver.cpp: hash the installed file, stream the patch into a side file while
# hashing the result, flush, rename), against zstd's own `zstd -d --patch-from` of the same patch
# with a sync, and checks the result byte for byte. A hash row sets our SHA-256 beside
# libsodium's on the same bytes.
# No link is emulated: the times at 10 Mbit/s are bytes * 8 / 10^7 s, plus the measured apply
# and hashes for the patch, so they leave out the request's round trips (the same for both).
# Usage: bench/patch_bench.sh [ROUNDS]   (default 5; BENCH_PATCH_MIB the build's size, 64)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
rounds=${1:-5}
size_mib=${BENCH_PATCH_MIB:-64}
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [ROUNDS]" >&2; exit 2; }
[[ $size_mib =~ ^[1-9][0-9]*$ ]] || { echo "BENCH_PATCH_MIB is a number of MiB" >&2; exit 2; }

scripts/install-deps.sh bench

build=$PWD/build/bench-patch
work=$build/work
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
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
"$driver" make "$work/old" "$work/new" "$work/patch" >"$work/make.out"
patch_bytes=$(value patch_bytes "$work/make.out")
# zstd's own tool reads our patches: the same form as its --patch-from.
zstd -q -d -f --patch-from="$work/old" "$work/patch" -o "$work/by-zstd"
cmp -s "$work/new" "$work/by-zstd" || { echo "zstd -d --patch-from gave other bytes" >&2; exit 1; }
rm -f "$work/by-zstd"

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
echo "SHA-256 of the $size_mib MiB build in 16 KiB pieces: ours $(value ours_mb_s "$work/hash.out")" \
  "MB/s, libsodium's $(value sodium_mb_s "$work/hash.out") MB/s"
echo "Making the patch (the maker's level): $(value make_ms "$work/make.out") ms, peak RSS" \
  "$(value make_peak_kib "$work/make.out") KiB"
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
exit "$goals"
