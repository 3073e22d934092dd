#!/usr/bin/env bash
# Download benchmark: the window's download path (bench/download_driver.cpp) against the curl
# tool, both fetching the same file over HTTPS from a local nginx into the same folder.
# Usage: bench/download_bench.sh [ROUNDS]    (default 5; BENCH_PORT overrides the port 48490)
# Sizes 64 MiB, 1 GiB and 4 GiB; the last is skipped when the disk lacks room for it.
# Only ratios from one run mean much on a shared machine.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
rounds=${1:-5}
port=${BENCH_PORT:-48490}
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [ROUNDS]" >&2; exit 2; }

scripts/install-deps.sh bench

build=build/bench-download
server=$PWD/$build/server  # CA, certificate, nginx prefix and config
data=$PWD/$build/data      # the served files, made once and kept
out=$PWD/$build/out        # downloaded copies, removed after each round
url=https://127.0.0.1:$port
# file name : label : MiB. 4 GiB lies past the kernel's background write-back threshold on a
# machine of 24 GiB, so the page cache no longer hides the disk.
all_sizes=("64M:64 MiB:64" "1G:1 GiB:1024" "4G:4 GiB:4096")

# A size runs when the disk holds its served file and one downloaded copy, with 1 GiB to spare.
mkdir -p "$server" "$data" "$out"
free_mib=$(df -Pm "$build" | awk 'NR == 2 { print $4 }')
sizes=()
for entry in "${all_sizes[@]}"; do
  IFS=: read -r name label mib <<<"$entry"
  need_mib=$((mib + 1024))
  [ "$(stat -c %s "$data/$name.bin" 2>/dev/null || echo 0)" -eq $((mib * 1024 * 1024)) ] ||
    need_mib=$((need_mib + mib))
  if [ "$free_mib" -ge "$need_mib" ]; then
    sizes+=("$entry")
    free_mib=$((free_mib - need_mib + 1024))
  elif [ "$name" = 4G ]; then
    echo "Skipping $label: $free_mib MiB free under $build, it needs $need_mib MiB." >&2
  else
    echo "Only $free_mib MiB free under $build; $label needs $need_mib MiB." >&2
    exit 1
  fi
done

make_certificates "$server"

echo "== build ($build)"
cmake --preset release -B "$build" -DUPDATE_SERVER_HOST="127.0.0.1:$port" \
  -DUPDATE_SERVER_CA_FILE="$server/ca.pem" -DBUILD_TESTING=OFF -DAKTUALIZACE_BENCH=ON >/dev/null
cmake --build "$build" --target download_driver
driver=$PWD/$build/bench/download_driver
export QT_QPA_PLATFORM=offscreen

for entry in "${sizes[@]}"; do
  IFS=: read -r name label mib <<<"$entry"
  file=$data/$name.bin
  if [ "$(stat -c %s "$file" 2>/dev/null || echo 0)" -ne $((mib * 1024 * 1024)) ]; then
    echo "== making $label of random data"
    dd if=/dev/urandom of="$file.part" bs=1M count="$mib" iflag=fullblock status=none
    mv "$file.part" "$file"
  fi
done
chmod 755 "$data"
chmod 644 "$data"/*.bin

ports_free "$port"
start_server "$server" "$data" "$port"
cleanup() {
  stop_server
  rm -f "$out"/*
}
trap cleanup EXIT

same_or_fail() {
  cmp -s "$1" "$2" || { echo "Downloaded copy $2 differs from $1" >&2; exit 1; }
}

curl_get=(curl -sS --fail --http1.1 --cacert "$server/ca.pem")
summary=()
declare -A driver_med sync_med plain_med driver_peak ratio_med

for entry in "${sizes[@]}"; do
  IFS=: read -r name label mib <<<"$entry"
  file=$data/$name.bin
  echo "== $label, $rounds rounds"
  cat "$file" >/dev/null  # nginx serves it from the page cache
  d=() inside=() s=() c=() rss=() ds=() dc=()
  for round in $(seq "$rounds"); do
    for turn in $(turns "$round" 3); do
      case $turn in
        0)
          ms=$(run_timed "$out/driver.stats" "$driver" "$url/$name.bin" "$out/driver.bin")
          d+=("$ms")
          inside+=("$(sed -n 's/.* in \([0-9.]*\) ms.*/\1/p' "$out/driver.stats.log")")
          rss+=("$(peak_kib "$out/driver.stats")")
          same_or_fail "$file" "$out/driver.bin"
          rm -f "$out/driver.bin"
          ;;
        1)
          ms=$(run_timed "$out/sync.stats" sh -c '"$@" && sync "$0"' "$out/curl-sync.bin" \
            "${curl_get[@]}" -o "$out/curl-sync.bin" "$url/$name.bin")
          s+=("$ms")
          [ "$round" -gt 1 ] || same_or_fail "$file" "$out/curl-sync.bin"
          rm -f "$out/curl-sync.bin"
          ;;
        2)
          ms=$(run_timed "$out/curl.stats" "${curl_get[@]}" -o "$out/curl.bin" "$url/$name.bin")
          c+=("$ms")
          [ "$round" -gt 1 ] || same_or_fail "$file" "$out/curl.bin"
          rm -f "$out/curl.bin"
          ;;
      esac
    done
    ds+=("$(awk -v a="${d[-1]}" -v b="${s[-1]}" 'BEGIN { printf "%.3f", a / b }')")
    dc+=("$(awk -v a="${d[-1]}" -v b="${c[-1]}" 'BEGIN { printf "%.3f", a / b }')")
    printf '  round %d: driver %5d ms (in DownloadFile %5.0f ms, %d KiB)  curl+sync %5d ms  curl %5d ms  driver/c+sync %s  driver/curl %s\n' \
      "$round" "${d[-1]}" "${inside[-1]}" "${rss[-1]}" "${s[-1]}" "${c[-1]}" "${ds[-1]}" "${dc[-1]}"
  done
  ratio_med[$name]=$(median "${ds[@]}")
  driver_med[$name]=$(median "${d[@]}")
  inside_med=$(median "${inside[@]}")
  sync_med[$name]=$(median "${s[@]}")
  plain_med[$name]=$(median "${c[@]}")
  driver_peak[$name]=$(printf '%s\n' "${rss[@]}" | sort -n | tail -1)
  summary+=("$(awk -v l="$label" -v d="${driver_med[$name]}" -v i="$inside_med" \
    -v s="${sync_med[$name]}" -v c="${plain_med[$name]}" -v r="${driver_peak[$name]}" \
    -v ds="$(spread "${ds[@]}")" -v dc="$(spread "${dc[@]}")" 'BEGIN {
      printf "%-7s %8.3f s %13.3f s %10.3f s %8.3f s   %-18s %-18s %8.1f MiB",
             l, d / 1000, i / 1000, s / 1000, c / 1000, ds, dc, r / 1024 }')")
done

echo
echo "Medians of $rounds rounds: wall time of each process; the driver's time inside DownloadFile;"
echo "per-round ratios as median [min-max]; the driver's peak resident memory"
printf '%-7s %10s %15s %12s %10s   %-18s %-18s %11s\n' size driver "in DownloadFile" curl+sync \
  curl driver/c+sync driver/curl "driver peak"
printf '%s\n' "${summary[@]}"

echo
goals=0
awk -v r="${ratio_med[1G]}" 'BEGIN {
  ok = r <= 1; printf "Goal: driver on 1 GiB <= 1.0 x curl+sync: %s (%.2f)\n", ok ? "met" : "NOT met", r
  exit !ok }' || goals=1
awk -v a="${driver_peak[64M]}" -v b="${driver_peak[1G]}" 'BEGIN {
  diff = b - a; ok = (diff < 0 ? -diff : diff) <= 2048
  printf "Goal: driver peak RSS on 1 GiB within 2 MiB of 64 MiB: %s (%+.1f MiB)\n", ok ? "met" : "NOT met", diff / 1024
  exit !ok }' || goals=1
exit "$goals"
