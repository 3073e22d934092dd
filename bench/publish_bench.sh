#!/usr/bin/env bash
# The maker's tool on a large build: `aktualizace-publish release` of a 500 MiB build against
# hashing (sha256sum, and `openssl dgst -sha256`, libcrypto's hash as the tool uses it) and cp
# of the same file, and `aktualizace-publish check` of the served tree against curl fetching the
# build plus the faster of the two hashes of it, from a local nginx over HTTPS. Every process is
# timed from its start to its end. The peak memory
# of check on the large build is held against a 16 MiB one: it hashes as the bytes arrive.
# `release --previous` of a 64 MiB build against the build before it (1 % of its bytes new, in 64
# runs) shows what making the patch adds to a release, and the patch's size.
# Usage: bench/publish_bench.sh [ROUNDS]    (default 3; BENCH_PORT overrides the port 48494)
# Only ratios from one run mean much on a shared machine.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
rounds=${1:-3}
port=${BENCH_PORT:-48494}
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [ROUNDS]" >&2; exit 2; }

scripts/install-deps.sh bench

build=$PWD/build/bench-publish
server=$build/server  # CA, certificate, nginx prefix and config
source=$build/source  # the maker's builds
data=$build/data      # the tree release writes and nginx serves
out=$build/out        # curl's and cp's copies
mkdir -p "$server" "$source" "$data" "$out"
free_mib=$(df -Pm "$build" | awk 'NR == 2 { print $4 }')
if [ "$free_mib" -lt 2048 ]; then
  echo "Only $free_mib MiB free under $build; the benchmark needs 2048 MiB." >&2
  exit 1
fi
ports_free "$port"
make_certificates "$server"

echo "== build ($build/build)"
cmake --preset release -B "$build/build" -DUPDATE_SERVER_HOST="127.0.0.1:$port" \
  -DUPDATE_SERVER_CA_FILE="$server/ca.pem" -DBUILD_TESTING=ON >/dev/null
cmake --build "$build/build" -j6 --target aktualizace_publish make_pe
publish=$build/build/publish/aktualizace-publish
make_pe=$build/build/tests/make_pe

# A build of MIB MiB: a small executable with that much random data after its last section,
# which leaves it a complete executable with its version resource.
make_build() {
  local file=$1 mib=$2
  if [ "$(stat -c %s "$file" 2>/dev/null || echo 0)" -lt $((mib * 1024 * 1024)) ]; then
    "$make_pe" "$file.part" 5.3.13.0 >/dev/null
    head -c $((mib * 1024 * 1024)) /dev/urandom >>"$file.part"
    mv "$file.part" "$file"
  fi
}
echo "== making the builds"
make_build "$source/large.exe" 500
make_build "$source/small.exe" 16
make_build "$source/earlier64.exe" 64
# The next 64 MiB build: the earlier one with 64 runs of fresh random bytes, 1 % in all, after
# its executable part, so it stays a complete executable with its version resource.
python3 - "$source/earlier64.exe" "$source/next64.exe" <<'PY'
import random, sys
build = bytearray(open(sys.argv[1], "rb").read())
rng = random.Random(7)
runs, start = 64, 64 * 1024
run = (len(build) - start) // 100 // runs
step = (len(build) - start) // runs
for i in range(runs):
    at = start + i * step + rng.randrange(step - run)
    build[at:at + run] = rng.randbytes(run)
open(sys.argv[2], "wb").write(build)
PY

start_server "$server" "$data" "$port"
cleanup() {
  stop_server
  rm -f "$out"/*
}
trap cleanup EXIT

release_of() {  # release_of BUILD [MORE...]: the build released as Dulmaron 5 into the served tree
  local build=$1
  shift
  "$publish" release --program dulmaron --major 5 --build "$build" --popis Benchmark \
    --dulezitost 2 --out "$data" "$@"
}
check_served() {
  "$publish" check --server "127.0.0.1:$port" --ca "$server/ca.pem" --keys none \
    --program dulmaron --major 5
}
patched_release_of() {  # patched_release_of BUILD EARLIER: the same with a patch from EARLIER
  release_of "$1" --previous "$2"
}
export -f release_of check_served patched_release_of
export publish data port server

build_url=https://127.0.0.1:$port/data/dulmaron5/dulmarona.exe
curl_get=(curl -sS --fail --http1.1 --cacert "$server/ca.pem")
r=() h=() o=() c=() k=() g=() kp=()
cat "$source/large.exe" >/dev/null  # every reader starts from the page cache
for round in $(seq "$rounds"); do
  r+=("$(run_timed "$out/release.stats" bash -c 'release_of "$0"' "$source/large.exe")")
  h+=("$(run_timed "$out/sha.stats" sha256sum "$source/large.exe")")
  o+=("$(run_timed "$out/openssl.stats" openssl dgst -sha256 "$source/large.exe")")
  c+=("$(run_timed "$out/cp.stats" sh -c 'cp "$0" "$1" && sync "$1"' "$source/large.exe" \
    "$out/copy.exe")")
  rm -f "$out/copy.exe"
  k+=("$(run_timed "$out/check.stats" bash -c check_served)")
  kp+=("$(peak_kib "$out/check.stats")")
  grep -q 'Dulmaron 5: right' "$out/check.stats.log" || {
    cat "$out/check.stats.log" >&2
    exit 1
  }
  g+=("$(run_timed "$out/curl.stats" "${curl_get[@]}" -o "$out/curl.exe" "$build_url")")
  cmp -s "$source/large.exe" "$out/curl.exe" || { echo "curl's copy differs" >&2; exit 1; }
  rm -f "$out/curl.exe"
  printf '  round %d: release %5d ms  sha256sum %5d ms  openssl dgst %5d ms  cp+sync %5d ms  check %5d ms (%d KiB)  curl %5d ms\n' \
    "$round" "${r[-1]}" "${h[-1]}" "${o[-1]}" "${c[-1]}" "${k[-1]}" "${kp[-1]}" "${g[-1]}"
done

# The 64 MiB build released with and without a patch from the one before it.
p=() pp=() p0=()
for round in $(seq "$rounds"); do
  p0+=("$(run_timed "$out/plain64.stats" bash -c 'release_of "$0"' "$source/next64.exe")")
  p+=("$(run_timed "$out/patched64.stats" bash -c 'patched_release_of "$0" "$1"' \
    "$source/next64.exe" "$source/earlier64.exe")")
  pp+=("$(peak_kib "$out/patched64.stats")")
  printf '  round %d: release of 64 MiB %5d ms, with --previous %5d ms (%d KiB)\n' \
    "$round" "${p0[-1]}" "${p[-1]}" "${pp[-1]}"
done
patch_file=$(ls "$data"/data/dulmaron5/dulmarona.exe.*.zst)
patch_bytes=$(stat -c %s "$patch_file")
grep -q "^patch of dulmarona.exe from $source/earlier64.exe: $patch_bytes bytes" \
  "$out/patched64.stats.log" || { cat "$out/patched64.stats.log" >&2; exit 1; }
next_bytes=$(stat -c %s "$source/next64.exe")
# The patch must give the next build back: zstd's own decoder applies it.
zstd -q -d --patch-from="$source/earlier64.exe" --memory=128MB "$patch_file" -o "$out/next64.exe"
cmp -s "$source/next64.exe" "$out/next64.exe" || { echo "the patch does not make the build" >&2; exit 1; }
rm -f "$out/next64.exe"

# The small build's check, for the memory the large one may add.
run_timed "$out/release.stats" bash -c 'release_of "$0"' "$source/small.exe" >/dev/null
run_timed "$out/small.stats" bash -c check_served >/dev/null
small_peak=$(peak_kib "$out/small.stats")

release_ms=$(median "${r[@]}")
sha_ms=$(median "${h[@]}")
openssl_ms=$(median "${o[@]}")
# The peers' hash is the faster tool's: the goals hold against the best one for the job.
hash_ms=$(awk -v a="$sha_ms" -v b="$openssl_ms" 'BEGIN { print a < b ? a : b }')
cp_ms=$(median "${c[@]}")
check_ms=$(median "${k[@]}")
curl_ms=$(median "${g[@]}")
large_peak=$(printf '%s\n' "${kp[@]}" | sort -n | tail -1)
plain64_ms=$(median "${p0[@]}")
patched64_ms=$(median "${p[@]}")
patched64_peak=$(printf '%s\n' "${pp[@]}" | sort -n | tail -1)

echo
echo "Medians of $rounds rounds on a 500 MiB build (wall time of each process):"
awk -v r="$release_ms" -v s="$sha_ms" -v o="$openssl_ms" -v h="$hash_ms" -v c="$cp_ms" \
  -v k="$check_ms" -v g="$curl_ms" -v lp="$large_peak" -v sp="$small_peak" 'BEGIN {
  printf "  release   %6.2f s   (sha256sum %.2f s, openssl dgst -sha256 %.2f s, cp+sync %.2f s, the faster hash and cp+sync %.2f s)\n", r / 1000, s / 1000, o / 1000, c / 1000, (h + c) / 1000
  printf "  check     %6.2f s   (curl %.2f s, curl + the faster hash %.2f s)\n", k / 1000, g / 1000, (g + h) / 1000
  printf "  peak memory of check: %.1f MiB on 500 MiB, %.1f MiB on 16 MiB\n", lp / 1024, sp / 1024 }'
awk -v p="$patched64_ms" -v p0="$plain64_ms" -v pk="$patched64_peak" -v b="$patch_bytes" \
  -v n="$next_bytes" 'BEGIN {
  printf "  release --previous, 64 MiB: %.2f s (without: %.2f s), patch %.0f KiB = %.2f %% of the build, peak %.0f MiB\n", p / 1000, p0 / 1000, b / 1024, 100 * b / n, pk / 1024 }'

echo
goals=0
awk -v k="$check_ms" -v g="$curl_ms" -v h="$hash_ms" 'BEGIN {
  ok = k <= 2 * g + h
  printf "Goal: check <= 2 x curl + the faster hash: %s (%.2f s against %.2f s)\n", ok ? "met" : "NOT met", k / 1000, (2 * g + h) / 1000
  exit !ok }' || goals=1
awk -v r="$release_ms" -v h="$hash_ms" -v c="$cp_ms" 'BEGIN {
  ok = r <= 1.5 * (h + c)
  printf "Goal: release <= 1.5 x (the faster hash + cp+sync): %s (%.2f s against %.2f s)\n", ok ? "met" : "NOT met", r / 1000, 1.5 * (h + c) / 1000
  exit !ok }' || goals=1
awk -v a="$small_peak" -v b="$large_peak" 'BEGIN {
  diff = b - a; ok = (diff < 0 ? -diff : diff) <= 4096
  printf "Goal: check peak on 500 MiB within 4 MiB of 16 MiB: %s (%+.1f MiB)\n", ok ? "met" : "NOT met", diff / 1024
  exit !ok }' || goals=1
awk -v b="$patch_bytes" -v n="$next_bytes" 'BEGIN {
  ok = b <= 0.05 * n
  printf "Goal: patch of the 64 MiB build <= 0.05 x the build: %s (%.4f)\n", ok ? "met" : "NOT met", b / n
  exit !ok }' || goals=1
exit "$goals"
