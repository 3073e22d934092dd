#!/usr/bin/env bash
# The maker's tool on a large build: `aktualizace-publish release` of a 500 MiB build against
# sha256sum and cp of the same file, and `aktualizace-publish check` of the served tree against
# curl fetching the build plus sha256sum of it, from a local nginx over HTTPS. The peak memory
# of check on the large build is held against a 16 MiB one: it hashes as the bytes arrive.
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

start_server "$server" "$data" "$port"
cleanup() {
  stop_server
  rm -f "$out"/*
}
trap cleanup EXIT

release_of() {  # release_of BUILD: the build released as Dulmaron 5 into the served tree
  "$publish" release --program dulmaron --major 5 --build "$1" --popis Benchmark \
    --dulezitost 2 --out "$data"
}
check_served() {
  "$publish" check --server "127.0.0.1:$port" --ca "$server/ca.pem" --keys none \
    --program dulmaron --major 5
}
export -f release_of check_served
export publish data port server

build_url=https://127.0.0.1:$port/data/dulmaron5/dulmarona.exe
curl_get=(curl -sS --fail --http1.1 --cacert "$server/ca.pem")
r=() h=() c=() k=() g=() kp=()
cat "$source/large.exe" >/dev/null  # every reader starts from the page cache
for round in $(seq "$rounds"); do
  r+=("$(run_timed "$out/release.stats" bash -c 'release_of "$0"' "$source/large.exe")")
  h+=("$(run_timed "$out/sha.stats" sha256sum "$source/large.exe")")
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
  printf '  round %d: release %5d ms  sha256sum %5d ms  cp+sync %5d ms  check %5d ms (%d KiB)  curl %5d ms\n' \
    "$round" "${r[-1]}" "${h[-1]}" "${c[-1]}" "${k[-1]}" "${kp[-1]}" "${g[-1]}"
done

# The small build's check, for the memory the large one may add.
run_timed "$out/release.stats" bash -c 'release_of "$0"' "$source/small.exe" >/dev/null
run_timed "$out/small.stats" bash -c check_served >/dev/null
small_peak=$(peak_kib "$out/small.stats")

release_ms=$(median "${r[@]}")
sha_ms=$(median "${h[@]}")
cp_ms=$(median "${c[@]}")
check_ms=$(median "${k[@]}")
curl_ms=$(median "${g[@]}")
large_peak=$(printf '%s\n' "${kp[@]}" | sort -n | tail -1)

echo
echo "Medians of $rounds rounds on a 500 MiB build (wall time of each process):"
awk -v r="$release_ms" -v h="$sha_ms" -v c="$cp_ms" -v k="$check_ms" -v g="$curl_ms" \
  -v lp="$large_peak" -v sp="$small_peak" 'BEGIN {
  printf "  release   %6.2f s   (sha256sum %.2f s, cp+sync %.2f s, both %.2f s)\n", r / 1000, h / 1000, c / 1000, (h + c) / 1000
  printf "  check     %6.2f s   (curl %.2f s, curl + sha256sum %.2f s)\n", k / 1000, g / 1000, (g + h) / 1000
  printf "  peak memory of check: %.1f MiB on 500 MiB, %.1f MiB on 16 MiB\n", lp / 1024, sp / 1024 }'

echo
goals=0
awk -v k="$check_ms" -v g="$curl_ms" -v h="$sha_ms" 'BEGIN {
  ok = k <= 2 * g + h
  printf "Goal: check <= 2 x curl + sha256sum: %s (%.2f s against %.2f s)\n", ok ? "met" : "NOT met", k / 1000, (2 * g + h) / 1000
  exit !ok }' || goals=1
awk -v r="$release_ms" -v h="$sha_ms" -v c="$cp_ms" 'BEGIN {
  ok = r <= 1.5 * (h + c)
  printf "Goal: release <= 1.5 x (sha256sum + cp+sync): %s (%.2f s against %.2f s)\n", ok ? "met" : "NOT met", r / 1000, 1.5 * (h + c) / 1000
  exit !ok }' || goals=1
awk -v a="$small_peak" -v b="$large_peak" 'BEGIN {
  diff = b - a; ok = (diff < 0 ? -diff : diff) <= 4096
  printf "Goal: check peak on 500 MiB within 4 MiB of 16 MiB: %s (%+.1f MiB)\n", ok ? "met" : "NOT met", diff / 1024
  exit !ok }' || goals=1
exit "$goals"
