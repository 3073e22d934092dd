#!/usr/bin/env bash
# Large-download benchmark: the update's own download path on one large file. The real window
# (bench/update_driver.cpp, no pauses) updates a program folder whose new build is one large
# file from a local nginx over HTTPS (the tree and its document as aktualizace-publish release
# lays them out, without a signing key), against the curl tool fetching the
# same two addresses over one connection, once followed by a sync of what it wrote (the update
# has its files on disk before it reports) and once without. The window's single download
# (TFormMain::DownloadFile) is not what an update uses and is left to the tests.
# Every client is timed alike, from its process's start to its end; the update also from the
# click to the last box.
# Usage: bench/download_bench.sh [ROUNDS]    (default 5; BENCH_PORT overrides the port 48490)
# Sizes 64 MiB, 1 GiB and 4 GiB (BENCH_SIZES picks them, e.g. '64M 1G'); the last is skipped
# when the disk lacks room for it. Only ratios from one run mean much on a shared machine.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
rounds=${1:-5}
port=${BENCH_PORT:-48490}
size_names=${BENCH_SIZES:-64M 1G 4G}
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [ROUNDS]" >&2; exit 2; }

scripts/install-deps.sh bench

build=$PWD/build/bench-download
server=$build/server  # CA, certificate, nginx prefix and config
source=$build/source  # the maker's files of one size, laid out by aktualizace-publish
data=$build/data      # the served tree of one size
old=$build/old        # the installed program folder each update starts from
out=$build/out        # the folder being updated, and curl's copies
bin=$build/bin        # a stand-in for the desktop opener that starts the new build
# file name : label : MiB. 4 GiB lies past the kernel's background write-back threshold on a
# machine of 24 GiB, so the page cache no longer hides the disk.
all_sizes=("64M:64 MiB:64" "1G:1 GiB:1024" "4G:4 GiB:4096")

# A size runs when the disk holds its maker's file, its served copy and one downloaded copy,
# with 1 GiB to spare; sizes run one at a time, each tree removed before the next.
mkdir -p "$server" "$data" "$old" "$out" "$bin"
free_mib=$(df -Pm "$build" | awk 'NR == 2 { print $4 }')
sizes=()
for entry in "${all_sizes[@]}"; do
  IFS=: read -r name label mib <<<"$entry"
  [[ " $size_names " == *" $name "* ]] || continue
  need_mib=$((3 * mib + 1024))
  if [ "$free_mib" -ge "$need_mib" ]; then
    sizes+=("$entry")
  elif [ "$name" = 4G ]; then
    echo "Skipping $label: $free_mib MiB free under $build, it needs $need_mib MiB." >&2
  else
    echo "Only $free_mib MiB free under $build; $label needs $need_mib MiB." >&2
    exit 1
  fi
done
[ ${#sizes[@]} -gt 0 ] || { echo "BENCH_SIZES names none of 64M 1G 4G" >&2; exit 2; }

ports_free "$port"
make_certificates "$server"

echo "== build ($build/build)"
cmake --preset release -B "$build/build" -DUPDATE_SERVER_HOST="127.0.0.1:$port" \
  -DUPDATE_SERVER_CA_FILE="$server/ca.pem" -DBUILD_TESTING=ON -DAKTUALIZACE_BENCH=ON >/dev/null
cmake --build "$build/build" -j6 --target whole_update_driver make_pe aktualizace_publish
driver=$build/build/bench/whole_update_driver
make_pe=$build/build/tests/make_pe
publish=$build/build/publish/aktualizace-publish
export QT_QPA_PLATFORM=offscreen
printf '#!/bin/sh\nexit 0\n' >"$bin/xdg-open"
chmod 755 "$bin/xdg-open"

cleanup() {
  stop_server
  rm -rf "$out" "$source"
}
trap cleanup EXIT

same_or_fail() {
  cmp -s "$1" "$2" || { echo "$2 differs from $1" >&2; exit 1; }
}

# The addresses the update of the installed build fetches, and where it puts the new one.
rm -rf "$old"
mkdir -p "$old"
"$make_pe" "$old/dulmaron.exe" 5.3.12.1 >/dev/null
declare -A served
read_addresses "$port" "$driver" "$old/dulmaron.exe"

# make_size MIB: the served tree with a new build of MIB MiB (a complete executable with random
# data after its image) and its document, as aktualizace-publish release lays them out.
make_size() {
  rm -rf "$data" "$source"
  mkdir -p "$data" "$source"
  "$make_pe" "$source/dulmaron.exe" 5.3.13.0 >/dev/null
  head -c $(($1 * 1024 * 1024)) /dev/urandom >>"$source/dulmaron.exe"
  "$publish" release --program dulmaron.exe --major 5 --build "$source/dulmaron.exe" \
    --popis Benchmark --dulezitost 2 --out "$data" >/dev/null
  same_or_fail "$source/dulmaron.exe" "$data${served[build]}"
  rm -rf "$source"
  chmod -R a+rX "$data"
  cat "$data${served[build]}" >/dev/null  # nginx serves it from the page cache
}

# run_update: one update from the installed folder; prints its time from its process's start
# and from the click (both in ms, less the open confirmation) and its peak RSS in KiB.
run_update() {
  local start end status log=$out/update.log paused click_and_peak
  for _ in $(seq 30); do
    rm -rf "$out/program"
    cp -r "$old" "$out/program"
    sync
    status=0
    start=$(date +%s%N)
    PATH=$bin:$PATH "$driver" --think-ms 0 "$out/program/dulmaron.exe" >"$log" 2>&1 || status=$?
    end=$(date +%s%N)
    # A program of the same name running elsewhere on the machine stops the update.
    [ "$status" -eq 3 ] || break
    echo "  (a running instance was found, again in 3 s)" >&2
    sleep 3
  done
  [ "$status" -eq 0 ] || { echo "The update failed (status $status):" >&2; cat "$log" >&2; exit 1; }
  same_or_fail "$data${served[build]}" "$out/program/$tmp_exe"
  rm -rf "$out/program"
  paused=$(sed -n 's/.*update_driver: paused \([0-9]*\) ms.*/\1/p' "$log")
  click_and_peak=$(sed -n 's/.*updated in \([0-9]*\) ms.*peak RSS \([0-9]*\) KiB.*/\1 \2/p' "$log")
  if [ -z "$paused" ] || [ -z "$click_and_peak" ]; then
    echo "The driver's log lacks its times:" >&2
    cat "$log" >&2
    exit 1
  fi
  echo "$(((end - start) / 1000000 - paused)) $click_and_peak"
}

# run_curl sync|plain: curl fetching the document and the build over one connection, with or
# without a sync of both after it; prints its time in ms.
run_curl() {
  local base=https://127.0.0.1:$port start end
  rm -f "$out/curl.xml" "$out/curl.exe"
  sync
  start=$(date +%s%N)
  curl -sS --fail --http1.1 --cacert "$server/ca.pem" -o "$out/curl.xml" "$base${served[info]}" \
    -o "$out/curl.exe" "$base${served[build]}"
  [ "$1" = plain ] || sync "$out/curl.xml" "$out/curl.exe"
  end=$(date +%s%N)
  same_or_fail "$data${served[build]}" "$out/curl.exe"
  rm -f "$out/curl.xml" "$out/curl.exe"
  echo $(((end - start) / 1000000))
}

summary=()
declare -A ratio_med update_peak

for entry in "${sizes[@]}"; do
  IFS=: read -r name label mib <<<"$entry"
  echo "== making $label of random data and its release"
  make_size "$mib"
  start_server "$server" "$data" "$port"
  echo "== $label, $rounds rounds"
  u=() uc=() rss=() s=() c=() to_sync=() to_plain=()
  for round in $(seq "$rounds"); do
    for turn in $(turns "$round" 3); do
      case $turn in
        0)
          read -r ms click kib <<<"$(run_update)"
          u+=("$ms")
          uc+=("$click")
          rss+=("$kib")
          ;;
        1) s+=("$(run_curl sync)") ;;
        2) c+=("$(run_curl plain)") ;;
      esac
    done
    to_sync+=("$(ratio "${u[-1]}" "${s[-1]}")")
    to_plain+=("$(ratio "${u[-1]}" "${c[-1]}")")
    printf '  round %d: update %5d ms (from the click %5d ms, %d KiB)  curl+sync %5d ms  curl %5d ms  update/c+sync %s  update/curl %s\n' \
      "$round" "${u[-1]}" "${uc[-1]}" "${rss[-1]}" "${s[-1]}" "${c[-1]}" "${to_sync[-1]}" "${to_plain[-1]}"
  done
  stop_server
  rm -rf "$data"
  ratio_med[$name]=$(median "${to_sync[@]}")
  update_peak[$name]=$(printf '%s\n' "${rss[@]}" | sort -n | tail -1)
  summary+=("| $label | $(seconds "$(median "${u[@]}")") | $(seconds "$(median "${uc[@]}")") | $(seconds "$(median "${s[@]}")") | $(seconds "$(median "${c[@]}")") | $(spread "${to_sync[@]}") | $(spread "${to_plain[@]}") | $(mib "${update_peak[$name]}") |")
done

echo
echo "Medians of $rounds rounds, each process from its start to its end (the update also from the"
echo "click to the last box); per-round ratios, of the times from the start, as median [min-max];"
echo "the update's largest peak resident memory"
echo "| size | update | update from the click | curl + sync | curl | update / curl+sync | update / curl | update peak RSS |"
echo "|---|---|---|---|---|---|---|---|"
printf '%s\n' "${summary[@]}"

echo
goals=0
if [ -n "${ratio_med[1G]:-}" ]; then
  goal "Goal: the update on 1 GiB <= 1.0 x curl+sync" "${ratio_med[1G]}" 1.0 || goals=1
fi
if [ -n "${update_peak[64M]:-}" ] && [ -n "${update_peak[1G]:-}" ]; then
  goal "Goal: the update's peak RSS on 1 GiB within 2 MiB of 64 MiB, MiB" "$(awk \
    -v a="${update_peak[64M]}" -v b="${update_peak[1G]}" \
    'BEGIN { d = (b - a) / 1024; printf "%.1f", d < 0 ? -d : d }')" 2 || goals=1
fi
exit "$goals"
