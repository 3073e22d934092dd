#!/usr/bin/env bash
# Whole-update benchmark: the real window (bench/update_driver.cpp) updates a generated program
# folder against a local nginx over HTTPS, once direct and once through a relay that adds 50 ms
# each way (bench/delay_relay.py). Each round runs, in turns: the update with every request on a
# new connection, as the updater made them before connections were shared ("landed"); the update
# with shared connections ("shared"); and one curl process fetching the same addresses over one
# connection, then one sync of what it wrote. Every file is checked after every run.
# Usage: bench/update_bench.sh [ROUNDS]    (default 5; BENCH_PORT overrides the port 48600,
# the relay listens on the next one; BENCH_RELAY_OPTIONS=--free-connect makes opening a
# connection through the relay cost nothing). Only ratios from one run mean much on a shared
# machine.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/nginx.sh
rounds=${1:-5}
port=${BENCH_PORT:-48600}
relay_port=$((port + 1))
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [ROUNDS]" >&2; exit 2; }

scripts/install-deps.sh bench

build=$PWD/build/bench-update
server=$build/server  # CA, certificate, nginx prefix and config
data=$build/data      # the served tree, made anew for each size
old=$build/old        # the installed program folder each update starts from
work=$build/work      # the folder being updated, and curl's copies
bin=$build/bin        # a stand-in for the desktop opener that starts the new build
mkdir -p "$server" "$data" "$old" "$work" "$bin"
free_mib=$(df -Pm "$build" | awk 'NR == 2 { print $4 }')
if [ "$free_mib" -lt 1024 ]; then
  echo "Only $free_mib MiB free under $build; the benchmark needs 1024 MiB." >&2
  exit 1
fi
for p in "$port" "$relay_port"; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
    echo "Port $p is in use; set BENCH_PORT to a free pair (the builds are configured with it)." >&2
    exit 1
  fi
done

# Test certificates for 127.0.0.1, made afresh each run; the builds read the CA file by path.
ec_key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${ec_key[@]}" -keyout "$server/ca.key" -out "$server/ca.pem" -days 30 \
  -subj "/CN=Aktualizace Bench CA" 2>/dev/null
openssl req -x509 "${ec_key[@]}" -keyout "$server/server.key" -out "$server/server.pem" \
  -days 30 -subj "/CN=127.0.0.1" -CA "$server/ca.pem" -CAkey "$server/ca.key" \
  -addext "subjectAltName=IP:127.0.0.1" -addext "basicConstraints=critical,CA:FALSE" \
  -addext "extendedKeyUsage=serverAuth" 2>/dev/null

# The server's address is compiled in: one build for the direct link, one for the relay.
declare -A host_port=([direct]=$port [relay]=$relay_port)
links=(direct relay)
echo "== build ($build/direct, $build/relay)"
for link in "${links[@]}"; do
  cmake --preset release -B "$build/$link" -DUPDATE_SERVER_HOST="127.0.0.1:${host_port[$link]}" \
    -DUPDATE_SERVER_CA_FILE="$server/ca.pem" -DBUILD_TESTING=ON -DAKTUALIZACE_BENCH=ON >/dev/null
  cmake --build "$build/$link" --target update_driver_shared update_driver_unshared make_pe
done
make_pe=$build/direct/tests/make_pe
export QT_QPA_PLATFORM=offscreen
printf '#!/bin/sh\nexit 0\n' >"$bin/xdg-open"
chmod 755 "$bin/xdg-open"

write_nginx_config "$server" "$port" "$data"
nginx -e "$server/error.log" -c "$server/nginx.conf" -p "$server" -g 'daemon off;' &
nginx_pid=$!
# shellcheck disable=SC2086 # the options are words
python3 bench/delay_relay.py --listen "$relay_port" --target "$port" --delay-ms 50 \
  ${BENCH_RELAY_OPTIONS:-} >"$server/relay.log" 2>&1 &
relay_pid=$!
cleanup() {
  kill "$nginx_pid" "$relay_pid" 2>/dev/null
  wait "$nginx_pid" "$relay_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
echo ok >"$data/ready"
chmod 755 "$data"
for url in "https://127.0.0.1:$port/ready" "https://127.0.0.1:$relay_port/ready"; do
  for _ in $(seq 100); do
    curl -sf --cacert "$server/ca.pem" -o /dev/null "$url" && break
    kill -0 "$nginx_pid" 2>/dev/null || { cat "$server/error.log" >&2; exit 1; }
    kill -0 "$relay_pid" 2>/dev/null || { cat "$server/relay.log" >&2; exit 1; }
    sleep 0.1
  done
done

random_file() {  # random_file PATH MIB
  dd if=/dev/urandom of="$1" bs=1M count="$2" iflag=fullblock status=none
}

same_or_fail() {
  cmp -s "$1" "$2" || { echo "$2 differs from $1" >&2; exit 1; }
}

median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
    END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

spread() {  # spread VALUES...: "median [min-max]"
  local m
  m=$(median "$@")
  printf '%s\n' "$@" | sort -g | awk -v m="$m" '{ v[NR] = $1 }
    END { printf "%.2f [%.2f-%.2f]", m, v[1], v[NR] }'
}

# make_size COUNT MIB: the installed folder and the served tree for one size.
declare -a names
declare -A served
make_size() {
  local count=$1 mib=$2 i name
  rm -rf "$old" "$data/data"
  mkdir -p "$old"
  "$make_pe" "$old/dulmaron.exe" 5.3.12.1 >/dev/null
  names=()
  for i in $(seq -w 1 "$count"); do
    names+=("soubor$i.dat")
  done
  served=()
  local line key rest
  while read -r key rest; do
    case $key in
      tmpExe) tmp_exe=$rest ;;
      bak) bak=$rest ;;
      info | build) served[$key]=${rest#https://127.0.0.1:$port} ;;
      file) served[${rest%% *}]=${rest#* https://127.0.0.1:$port} ;;
    esac
  done < <("$build/direct/bench/update_driver_shared" --addresses "$old/dulmaron.exe" "${names[@]}")
  mkdir -p "$(dirname "$data${served[info]}")"
  # The new build: a complete executable with 64 MiB of data after its image.
  "$make_pe" "$data${served[build]}" 5.3.13.0 >/dev/null
  random_file "$data/overlay" 64
  cat "$data/overlay" >>"$data${served[build]}"
  rm "$data/overlay"
  for name in "${names[@]}"; do
    random_file "$data${served[$name]}" "$mib"
    random_file "$old/$name" "$mib"
  done
  local list
  list=$(IFS=';'; echo "${names[*]}")
  printf '<?xml version="1.0" encoding="UTF-8"?>\n<aktualizace><verze>5.3.13.0</verze>%s%s%s</aktualizace>\n' \
    "<popis>Benchmark</popis>" "<soubory>$list</soubory>" "<dulezitost>2</dulezitost>" \
    >"$data${served[info]}"
  chmod -R a+rX "$data"
  # nginx serves everything from the page cache.
  cat "$data${served[build]}" "$data/data"/*/* >/dev/null
}

# run_update LINK VARIANT: prints the driver's time from the click to the end in ms.
run_update() {
  local link=$1 variant=$2 log=$work/driver.log name
  local attempt status
  # Tests elsewhere on a shared machine may run a program of that name for a moment.
  for attempt in 1 2 3 4 5; do
    rm -rf "$work/program"
    cp -r "$old" "$work/program"
    sync
    status=0
    PATH=$bin:$PATH "$build/$link/bench/update_driver_$variant" "$work/program/dulmaron.exe" \
      >"$log" 2>&1 || status=$?
    [ "$status" -eq 3 ] || break
    echo "  ($link $variant: a running instance was found, again in 2 s)" >&2
    sleep 2
  done
  [ "$status" -eq 0 ] || { echo "Failed: $link $variant" >&2; cat "$log" >&2; exit 1; }
  same_or_fail "$data${served[build]}" "$work/program/$tmp_exe"
  same_or_fail "$old/dulmaron.exe" "$work/program/$bak"
  for name in "${names[@]}"; do
    same_or_fail "$data${served[$name]}" "$work/program/$name"
    same_or_fail "$old/$name" "$work/program/$name.old"
  done
  sed -n 's/.*updated in \([0-9]*\) ms.*/\1/p' "$log"
}

# run_curl LINK: one curl process fetching the same addresses over one connection, then one
# sync of what it wrote; prints its wall time in ms.
run_curl() {
  local link=$1 base=https://127.0.0.1:${host_port[$1]} args=() outs=() key start end
  rm -rf "$work/curl"
  mkdir -p "$work/curl"
  for key in info build "${names[@]}"; do
    args+=(-o "$work/curl/$key" "$base${served[$key]}")
    outs+=("$work/curl/$key")
  done
  sync
  start=$(date +%s%N)
  curl -sS --fail --http1.1 --cacert "$server/ca.pem" "${args[@]}" && sync "${outs[@]}"
  end=$(date +%s%N)
  for key in info build "${names[@]}"; do
    same_or_fail "$data${served[$key]}" "$work/curl/$key"
  done
  echo $(((end - start) / 1000000))
}

sizes=("20:1:64 MiB + 20 x 1 MiB" "5:10:64 MiB + 5 x 10 MiB")
summary=()
goal_lines=()
goals=0
for entry in "${sizes[@]}"; do
  IFS=: read -r count mib label <<<"$entry"
  echo "== making $label"
  make_size "$count" "$mib"
  for link in "${links[@]}"; do
    echo "== $label, $link, $rounds rounds"
    l=() s=() c=() sl=() sc=()
    for round in $(seq "$rounds"); do
      # The three take turns going first, so none always follows the same neighbour.
      for turn in 0 1 2; do
        case $(((turn + round - 1) % 3)) in
          0) l+=("$(run_update "$link" unshared)") ;;
          1) s+=("$(run_update "$link" shared)") ;;
          2) c+=("$(run_curl "$link")") ;;
        esac
      done
      sl+=("$(awk -v a="${s[-1]}" -v b="${l[-1]}" 'BEGIN { printf "%.3f", a / b }')")
      sc+=("$(awk -v a="${s[-1]}" -v b="${c[-1]}" 'BEGIN { printf "%.3f", a / b }')")
      printf '  round %d: landed %5d ms  shared %5d ms  curl+sync %5d ms  shared/landed %s  shared/curl %s\n' \
        "$round" "${l[-1]}" "${s[-1]}" "${c[-1]}" "${sl[-1]}" "${sc[-1]}"
    done
    summary+=("$(printf '%-24s %-6s %7.3f s %7.3f s %9.3f s   %-18s %s' "$label" "$link" \
      "$(median "${l[@]}" | awk '{ print $1 / 1000 }')" \
      "$(median "${s[@]}" | awk '{ print $1 / 1000 }')" \
      "$(median "${c[@]}" | awk '{ print $1 / 1000 }')" \
      "$(spread "${sl[@]}")" "$(spread "${sc[@]}")")")
    if [ "$link" = relay ]; then
      checks=("shared/landed:$(median "${sl[@]}"):0.5" "shared/curl:$(median "${sc[@]}"):1.2")
    else
      checks=("shared/landed:$(median "${sl[@]}"):1.0")
    fi
    for check in "${checks[@]}"; do
      IFS=: read -r what value limit <<<"$check"
      goal="Goal: $label, $link: $what <= $limit"
      if awk -v v="$value" -v m="$limit" 'BEGIN { exit !(v <= m) }'; then
        goal_lines+=("$goal: met ($value)")
      else
        goal_lines+=("$goal: NOT met ($value)")
        goals=1
      fi
    done
  done
done

echo
echo "Medians of $rounds rounds: the window from the click on the update button to the last box"
echo "(less the time the confirmation stood open), curl's process with its sync; per-round"
echo "ratios as median [min-max]"
printf '%-24s %-6s %9s %9s %11s   %-18s %s\n' size link landed shared curl+sync shared/landed \
  shared/curl
printf '%s\n' "${summary[@]}"
echo
printf '%s\n' "${goal_lines[@]}"
exit "$goals"
