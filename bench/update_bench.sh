#!/usr/bin/env bash
# Whole-update benchmark: the real window (bench/update_driver.cpp) updates a generated program
# folder against a local nginx over HTTPS, direct or through bench/delay_relay.py, which adds a
# round trip and, where asked, a shared bottleneck rate. Each round runs, in turns: the update of
# this checkout ("new"), the same built with a signing key made for the run ("keyed", against the
# same files with the update document signed by aktualizace-publish release), and peers that
# fetch the same addresses and then sync what they wrote: one curl over one connection, curl
# --parallel --parallel-max 6 and 8, and aria2c -j8. Every file is checked after every run.
# The driver pauses as a person reads, before the click and on the confirmation, longer than
# the server keeps an idle connection open, so the update finds no connection left open.
# Every client is timed alike, from its process's start to its end (the driver less its two
# pauses, which it reports); the driver's own time from the click is shown beside it.
# Rows (workload:link):
#   big:LINK    a 64 MiB new build and 20 files of 1 MiB
#   small:LINK  a 64 KiB new build and 100 files of 64 KiB
#     LINK: direct, 20ms, 100ms, 200ms (round trips), 100ms-100mbit (and a shared 100 Mbit/s);
#       100ms-h2, 200ms-h2: the server offering HTTP/2 (curl asked for it, aria2c has none);
#       100ms-answer5s: the confirmation answered after 5 s, the server keeping idle
#       connections its default 75 s, so the update's wait idle through it; 100ms-proxy: every
#       client through a local squid (https_proxy), the round trip between it and the server
#   gib:direct  a 1 GiB new build alone
#   resume:100ms-10mbit  a BENCH_RESUME_MIB (16) MiB build alone at 100 ms and 10 Mbit/s, new only:
#               its body cut once at half by the relay (the update resumes it) against an uncut
#               transfer
#   same:LINK   the big workload where 10 of the 20 installed files already are the new ones
#               (LINK: direct, 100ms): the bytes the server sent to each run (nginx's log) against
#               the bytes of the update's files, which every peer fetches
# Usage: bench/update_bench.sh [ROUNDS]    (default 3; BENCH_ROWS selects rows by shell pattern,
#   e.g. 'big:* small:direct', default all; BENCH_VARIANTS the variants, default
#   'new keyed curl1 curl6 curl8 aria2'; BENCH_PORT the port, 48600, nginx listens on the next
#   one behind the relay and the proxy on the one after; BENCH_RUN_LIMIT the seconds after which a run counts as hung, 180;
#   BENCH_TRACE=1 also counts flushes and renames under strace on direct rows).
# Only ratios from one run mean much on a shared machine.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
rounds=${1:-3}
port=${BENCH_PORT:-48600}
run_limit=${BENCH_RUN_LIMIT:-180}
row_patterns=${BENCH_ROWS:-*}
variant_list=${BENCH_VARIANTS:-new keyed curl1 curl6 curl8 aria2}
resume_mib=${BENCH_RESUME_MIB:-16}
trace=${BENCH_TRACE:-0}
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [ROUNDS]" >&2; exit 2; }
[[ $resume_mib =~ ^[1-9][0-9]*$ ]] || { echo "BENCH_RESUME_MIB is a number of MiB" >&2; exit 2; }
read -r -a variants <<<"$variant_list"
for variant in "${variants[@]}"; do
  case $variant in
    new | keyed | curl1 | curl6 | curl8 | aria2) ;;
    *) echo "BENCH_VARIANTS: unknown variant $variant" >&2; exit 2 ;;
  esac
done
# A server closes a connection left idle this long; each of the driver's pauses is longer.
keepalive_s=1
think_ms=1500

# workload:link, what the workload is (COUNT:FILE_KIB:BUILD_KIB:label) and what the relay does.
all_rows=(big:direct big:20ms big:100ms big:200ms big:100ms-100mbit
          big:100ms-h2 big:200ms-h2 big:100ms-answer5s big:100ms-proxy
          small:direct small:20ms small:100ms small:200ms small:100ms-100mbit
          small:100ms-h2 small:200ms-h2 small:100ms-answer5s small:100ms-proxy
          gib:direct resume:100ms-10mbit same:direct same:100ms)
declare -A workload=([big]="20:1024:65536:64 MiB + 20 x 1 MiB" [small]="100:64:64:100 x 64 KiB"
                     [gib]="0:0:1048576:1 GiB build" [resume]="0:0:$((resume_mib * 1024)):$resume_mib MiB build"
                     [same]="20:1024:65536:64 MiB + 20 x 1 MiB, 10 unchanged")
# How many of the installed files already are the served ones, per workload.
declare -A unchanged=([same]=10)
# What each link is, as the tables name it: the round trip the relay really adds.
declare -A link_labels=([direct]=direct [20ms]="RTT 20 ms" [100ms]="RTT 100 ms"
                        [200ms]="RTT 200 ms" [100ms-100mbit]="RTT 100 ms, 100 Mbit/s"
                        [100ms-10mbit]="RTT 100 ms, 10 Mbit/s" [100ms-h2]="RTT 100 ms, HTTP/2"
                        [200ms-h2]="RTT 200 ms, HTTP/2"
                        [100ms-answer5s]="RTT 100 ms, answered after 5 s, keep-alive 75 s"
                        [100ms-proxy]="RTT 100 ms, through squid")
declare -A relay_args=([direct]="" [20ms]="--delay-ms 10" [100ms]="--delay-ms 50"
                       [200ms]="--delay-ms 100" [100ms-100mbit]="--delay-ms 50 --rate-mbit 100"
                       [100ms-10mbit]="--delay-ms 50 --rate-mbit 10" [100ms-h2]="--delay-ms 50"
                       [200ms-h2]="--delay-ms 100" [100ms-answer5s]="--delay-ms 50"
                       [100ms-proxy]="--delay-ms 50")
# What else a link changes: the server's protocols and keep-alive, the pause on the
# confirmation, a proxy in between. Elsewhere HTTP/1.1 alone, keepalive_s and think_ms.
declare -A link_http2=([100ms-h2]=1 [200ms-h2]=1)
declare -A link_keepalive=([100ms-answer5s]=75)
declare -A link_answer_ms=([100ms-answer5s]=5000)
declare -A link_proxy=([100ms-proxy]=1)
proxy_port=$((port + 2))
rows=()
read -r -a patterns <<<"$row_patterns"  # read splits without expanding file names
for row in "${all_rows[@]}"; do
  for pattern in "${patterns[@]}"; do
    # shellcheck disable=SC2053 # the pattern is a pattern
    if [[ $row == $pattern ]]; then
      rows+=("$row")
      break
    fi
  done
done
[ ${#rows[@]} -gt 0 ] || { echo "BENCH_ROWS matches none of: ${all_rows[*]}" >&2; exit 2; }

scripts/install-deps.sh bench

build=$PWD/build/bench-update
keyed=$PWD/build/bench-update-keys
server=$build/server  # CA, certificate, nginx prefix, config and access log
data=$build/data      # the served tree, made anew for each size
old=$build/old        # the installed program folder each update starts from
work=$build/work      # the folder being updated, and the peers' copies
bin=$build/bin        # a stand-in for the desktop opener that starts the new build
source=$build/source  # the publisher's files, which aktualizace-publish lays out in $data
signed=$build/signed  # the same release laid out with the key, for its signed document
documents=$build/documents  # plain.xml and keyed.xml, the one in place served to each run
steps=$build/steps  # each row's driver logs, kept for a look at where the time went
mkdir -p "$server" "$data" "$old" "$work" "$bin" "$documents" "$steps"
need_mib=1024
for row in "${rows[@]}"; do
  [ "${row%%:*}" != gib ] || need_mib=5120
done
free_mib=$(df -Pm "$build" | awk 'NR == 2 { print $4 }')
if [ "$free_mib" -lt "$need_mib" ]; then
  echo "Only $free_mib MiB free under $build; these rows need $need_mib MiB." >&2
  exit 1
fi
ports_free "$port" "$((port + 1))" "$proxy_port"
make_certificates "$server"

# All builds talk to 127.0.0.1:PORT, where nginx listens for the direct runs and the relay
# for the others. The keyed build is this checkout with the public key of a key made afresh for
# each run.
echo "== build (new: $build/build, keyed: $keyed/build)"
configure=(-DUPDATE_SERVER_HOST="127.0.0.1:$port" -DUPDATE_SERVER_CA_FILE="$server/ca.pem"
           -DBUILD_TESTING=ON -DAKTUALIZACE_BENCH=ON)
cmake --preset release -B "$build/build" "${configure[@]}" >/dev/null
cmake --build "$build/build" -j6 --target whole_update_driver make_pe aktualizace_publish
publish=$build/build/publish/aktualizace-publish
signing_key=$build/bench-signing.key
rm -f "$signing_key"
public_key=$("$publish" keygen "$signing_key" 2>/dev/null)
cmake --preset release -B "$keyed/build" "${configure[@]}" \
  -DUPDATE_SIGNING_KEYS="$public_key" >/dev/null
cmake --build "$keyed/build" -j6 --target whole_update_driver
declare -A driver=([new]=$build/build/bench/whole_update_driver
                   [keyed]=$keyed/build/bench/whole_update_driver)
make_pe=$build/build/tests/make_pe
export QT_QPA_PLATFORM=offscreen
printf '#!/bin/sh\nexit 0\n' >"$bin/xdg-open"
chmod 755 "$bin/xdg-open"

cleanup() {
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT

# start_link LINK [RELAY_ARGS...]: nginx direct on PORT, or behind the relay as LINK says.
start_link() {
  local link=$1
  shift
  nginx_http2=${link_http2[$link]:-}
  # shellcheck disable=SC2086 # the relay's options split at blanks
  start_server "$server" "$data" "$port" "${link_keepalive[$link]:-$keepalive_s}" \
    "$server/access.log" ${relay_args[$link]} "$@"
  [ -z "${link_proxy[$link]:-}" ] || start_proxy "$server" "$proxy_port" "$port"
}

# link_env LINK: sets via to the env command that puts the link's proxy, if it has one, in a
# client's environment (env runs the client in its own process, timed and killed as itself).
via=(env)
link_env() {
  via=(env)
  [ -z "${link_proxy[$1]:-}" ] ||
    via=(env -u no_proxy -u NO_PROXY -u all_proxy -u ALL_PROXY
         https_proxy="http://127.0.0.1:$proxy_port")
}

# pauses_outlast_keepalive LINK: every idle connection is gone by the end of each pause there.
pauses_outlast_keepalive() {
  [ -z "${link_http2[$1]:-}" ] && [ -z "${link_keepalive[$1]:-}" ]
}

random_file() {  # random_file PATH KIB
  dd if=/dev/urandom of="$1" bs=1K count="$2" iflag=fullblock status=none
}

same_or_fail() {
  cmp -s "$1" "$2" || { echo "$2 differs from $1" >&2; exit 1; }
}






# release OUT [--key FILE]: the size's release as aktualizace-publish lays it out under OUT.
release() {
  local out=$1 name files=()
  shift
  for name in "${names[@]}"; do
    files+=(--file "$name=$source/$name")
  done
  "$publish" release --program dulmaron.exe --major 5 --build "$source/dulmaron.exe" \
    "${files[@]}" --popis Benchmark --dulezitost 2 --out "$out" "$@" >/dev/null
}

# make_size COUNT FILE_KIB BUILD_KIB [SAME]: the installed folder and the served tree for one
# size, with its update document unsigned (plain.xml) and signed (keyed.xml); the first SAME
# installed files already are the served ones.
declare -a names
declare -A served
update_bytes=0
make_size() {
  local count=$1 kib=$2 build_kib=$3 same=${4:-0} i name
  rm -rf "$old" "$data/data" "$source" "$signed"
  mkdir -p "$old" "$source"
  "$make_pe" "$old/dulmaron.exe" 5.3.12.1 >/dev/null
  names=()
  for i in $(seq -w 1 "$count"); do
    names+=("soubor$i.dat")
  done
  served=()
  read_addresses "$port" "${driver[new]}" "$old/dulmaron.exe" "${names[@]}"
  # The new build: a complete executable with BUILD_KIB of data after its image.
  "$make_pe" "$source/dulmaron.exe" 5.3.13.0 >/dev/null
  random_file "$source/overlay" "$build_kib"
  cat "$source/overlay" >>"$source/dulmaron.exe"
  rm "$source/overlay"
  i=0
  for name in "${names[@]}"; do
    random_file "$source/$name" "$kib"
    if [ $((i++)) -lt "$same" ]; then
      cp "$source/$name" "$old/$name"
    else
      random_file "$old/$name" "$kib"
    fi
  done
  update_bytes=$(cat "$source/dulmaron.exe" "${names[@]/#/$source/}" | wc -c)
  # Served from one tree: a keyed run differs from the others only in its document.
  release "$data"
  release "$signed" --key "$signing_key"
  same_or_fail "$source/dulmaron.exe" "$data${served[build]}"
  same_or_fail "$data${served[build]}" "$signed${served[build]}"
  for name in "${names[@]}"; do
    same_or_fail "$source/$name" "$data${served[$name]}"
    same_or_fail "$data${served[$name]}" "$signed${served[$name]}"
  done
  if ! grep -q '<otisky>' "$signed${served[info]}" || ! grep -q '<podpis>' "$signed${served[info]}"
  then
    echo "The signed document has no otisky or podpis." >&2
    exit 1
  fi
  cp "$data${served[info]}" "$documents/plain.xml"
  cp "$signed${served[info]}" "$documents/keyed.xml"
  rm -rf "$source" "$signed"
  chmod -R a+rX "$data"
  # nginx serves everything from the page cache.
  cat "$data${served[build]}" "$data/data"/*/* >/dev/null
}

# serve_document plain|keyed: that document in place, renamed over the other.
serve_document() {
  cp "$documents/$1.xml" "$data${served[info]}.part"
  chmod a+r "$data${served[info]}.part"
  mv -f "$data${served[info]}.part" "$data${served[info]}"
}

# document_for VARIANT: the document a run of VARIANT is served.
document_for() {
  if [ "$1" = keyed ]; then echo keyed; else echo plain; fi
}

hangs=()
blocked=()
# bounded_driver LOG STACKS ARGS...: runs a driver; past the run limit it writes the stacks of
# its threads to STACKS and kills it. Its status, 124 when it was killed. Sets driver_wall_ms to
# its wall time from its start to its end, taken as run_peer takes a peer's.
driver_wall_ms=-
bounded_driver() {
  local log=$1 stacks=$2 pid watchdog start end status=0
  shift 2
  start=$(date +%s%N)
  PATH=$bin:$PATH "$@" >"$log" 2>&1 &
  pid=$!
  (
    sleep "$run_limit" &
    sleeping=$!
    trap 'kill "$sleeping" 2>/dev/null; exit 0' TERM
    wait "$sleeping"
    gdb -batch -p "$pid" -ex 'thread apply all bt' >"$stacks" 2>&1 || true
    touch "$stacks.killed"
    kill -KILL "$pid" 2>/dev/null || true
  ) &
  watchdog=$!
  wait "$pid" || status=$?
  end=$(date +%s%N)
  kill "$watchdog" 2>/dev/null || true
  wait "$watchdog" 2>/dev/null || true
  driver_wall_ms=$(((end - start) / 1000000))
  if [ -e "$stacks.killed" ]; then
    rm -f "$stacks.killed"
    return 124
  fi
  return "$status"
}

# keyed_refuses_plain: the keyed build, served the unsigned document, refuses it and changes
# nothing; else its runs would time a build that checks no signature.
keyed_refuses_plain() {
  local status=0
  serve_document plain
  rm -rf "$work/program"
  cp -r "$old" "$work/program"
  bounded_driver "$work/driver.log" "$build/hang-refusal.stacks" "${driver[keyed]}" \
    "$work/program/dulmaron.exe" || status=$?
  if [ "$status" -ne 1 ] || ! grep -q 'není podepsán vydavatelem' "$work/driver.log" ||
    [ -e "$work/program/$tmp_exe" ]; then
    echo "The keyed build did not refuse the unsigned document (status $status):" >&2
    cat "$work/driver.log" >&2
    exit 1
  fi
  same_or_fail "$old/dulmaron.exe" "$work/program/dulmaron.exe"
}

# check_connections FROM: of the requests logged past byte FROM of the access log, the two
# for the update document (the selection's, the click's) came on different connections and no
# file came on the click's: each pause outlasted the server's idle connection.
check_connections() {
  tail -c +"$(($1 + 1))" "$server/access.log" | awk -v info="${served[info]}" '
    $3 == info { conn[++n] = $1; next }
    { files[$1] = 1 }
    END {
      if (n != 2) { print "expected 2 requests for the update document, saw " n; exit 1 }
      if (conn[1] == conn[2]) { print "the click reused the selection'"'"'s connection"; exit 1 }
      if (conn[2] in files) { print "a file came on the connection the click opened"; exit 1 }
    }' >&2 || { echo "The update found a connection left open across a pause." >&2; exit 1; }
}

# fetched_bytes FROM: the body bytes nginx sent for the files (not the document) past byte FROM
# of the access log.
fetched_bytes() {
  tail -c +"$(($1 + 1))" "$server/access.log" |
    awk -v info="${served[info]}" '$3 != info { sum += $4 } END { print sum + 0 }'
}

# run_update LINK VARIANT: prints the driver's time in ms from its start to its end, less the
# person's pauses (timed as a peer is), its time from the click to the last box, less the open
# confirmation, its peak RSS in KiB and the bytes the server sent it for the files; "- - - -"
# when the run hung, "blocked - - -" when a program of the same name kept running for minutes.
run_update() {
  local link=$1 variant=$2 log=$work/driver.log name attempt status from
  serve_document "$(document_for "$variant")"
  # Tests elsewhere on a shared machine may run a program of that name, sometimes for a while.
  link_env "$link"
  for attempt in $(seq 30); do
    rm -rf "$work/program"
    cp -r "$old" "$work/program"
    sync
    from=$(stat -c %s "$server/access.log")
    status=0
    bounded_driver "$log" "$build/hang-$link-$variant-${#hangs[@]}.stacks" \
      "${via[@]}" "${driver[$variant]}" --think-ms "$think_ms" \
      --answer-ms "${link_answer_ms[$link]:-$think_ms}" "$work/program/dulmaron.exe" ||
      status=$?
    [ "$status" -eq 3 ] || break
    echo "  ($link $variant: a running instance was found, again in 3 s)" >&2
    sleep 3
  done
  if [ "$status" -eq 3 ]; then
    echo "  BLOCKED: $link $variant found a running instance $attempt times; left out" >&2
    echo "blocked - - -"
    return
  fi
  if [ "$status" -eq 124 ]; then
    cp "$log" "$build/hang-$link-$variant-${#hangs[@]}.log"
    echo "  HANG: $link $variant killed after $run_limit s; its stacks and log are in" \
      "$build/hang-$link-$variant-${#hangs[@]}.*" >&2
    echo "- - - -"
    return
  fi
  [ "$status" -eq 0 ] || { echo "Failed: $link $variant" >&2; cat "$log" >&2; exit 1; }
  same_or_fail "$data${served[build]}" "$work/program/$tmp_exe"
  same_or_fail "$old/dulmaron.exe" "$work/program/$bak"
  for name in "${names[@]}"; do
    same_or_fail "$data${served[$name]}" "$work/program/$name"
    same_or_fail "$old/$name" "$work/program/$name.old"
  done
  ! pauses_outlast_keepalive "$link" || check_connections "$from"
  cat "$log" >>"$steps/$kind-$link-$variant.log"
  local paused click_and_peak
  paused=$(sed -n 's/.*update_driver: paused \([0-9]*\) ms.*/\1/p' "$log")
  click_and_peak=$(sed -n 's/.*updated in \([0-9]*\) ms.*peak RSS \([0-9]*\) KiB.*/\1 \2/p' "$log")
  [ -n "$paused" ] && [ -n "$click_and_peak" ] ||
    { echo "The driver's log lacks its times:" >&2; cat "$log" >&2; exit 1; }
  echo "$((driver_wall_ms - paused)) $click_and_peak $(fetched_bytes "$from")"
}

# run_peer LINK PEER: one peer process fetching the same addresses, then one sync of what it
# wrote; prints its wall time in ms, or "-" when it hung. PEER: curl1 (one curl over one
# connection), curl6 or curl8 (curl --parallel --parallel-max 6 or 8), aria2 (aria2c -j8).
run_peer() {
  local peer=$2 base=https://127.0.0.1:$port args=() outs=() key start end status=0
  local command=()
  serve_document plain
  rm -rf "$work/peer"
  mkdir -p "$work/peer"
  for key in info build "${names[@]}"; do
    outs+=("$work/peer/$key")
  done
  case $peer in
    curl1 | curl6 | curl8)
      for key in info build "${names[@]}"; do
        args+=(-o "$work/peer/$key" "$base${served[$key]}")
      done
      [ "$peer" = curl1 ] || args=(--parallel --parallel-max "${peer#curl}" "${args[@]}")
      local protocol=--http1.1
      [ -z "${link_http2[$1]:-}" ] || protocol=--http2
      command=(curl -sS --no-progress-meter --fail "$protocol" --cacert "$server/ca.pem" "${args[@]}")
      ;;
    aria2)
      : >"$work/aria2.list"
      for key in info build "${names[@]}"; do
        printf '%s\n  out=%s\n' "$base${served[$key]}" "$key" >>"$work/aria2.list"
      done
      command=(aria2c -j8 --ca-certificate="$server/ca.pem" --dir="$work/peer"
               --input-file="$work/aria2.list" --file-allocation=none --allow-overwrite=true
               --auto-file-renaming=false --quiet=true --summary-interval=0)
      ;;
  esac
  sync
  start=$(date +%s%N)
  link_env "$1"
  timeout -k 5 "$run_limit" "${via[@]}" "${command[@]}" || status=$?
  [ "$status" -ne 0 ] || sync "${outs[@]}"
  end=$(date +%s%N)
  if [ "$status" -eq 124 ]; then
    echo "  HANG: $1 $peer killed after $run_limit s" >&2
    echo "-"
    return
  fi
  [ "$status" -eq 0 ] || { echo "Failed: $1 $peer" >&2; exit 1; }
  for key in info build "${names[@]}"; do
    same_or_fail "$data${served[$key]}" "$work/peer/$key"
  done
  rm -rf "$work/peer"
  echo $(((end - start) / 1000000))
}

# trace_update VARIANT STRACE_OPTIONS...: one untimed run of a driver under strace, the trace
# in $work/trace; the files are checked as after a timed run.
trace_update() {
  local variant=$1 from attempt status
  shift
  serve_document "$(document_for "$variant")"
  for attempt in $(seq 30); do
    rm -rf "$work/program"
    cp -r "$old" "$work/program"
    sync
    from=$(stat -c %s "$server/access.log")
    status=0
    PATH=$bin:$PATH timeout -k 5 "$run_limit" strace -o "$work/trace" "$@" "${driver[$variant]}" \
      --think-ms "$think_ms" "$work/program/dulmaron.exe" >"$work/driver.log" 2>&1 || status=$?
    [ "$status" -eq 3 ] || break
    sleep 3
  done
  [ "$status" -eq 0 ] ||
    { echo "Failed under strace: $variant" >&2; cat "$work/driver.log" >&2; exit 1; }
  same_or_fail "$data${served[build]}" "$work/program/$tmp_exe"
  check_connections "$from"
}

# trace_curl STRACE_OPTIONS...: the one-connection curl and its sync under strace, the trace in
# $work/trace.
trace_curl() {
  local key args=() outs=()
  serve_document plain
  rm -rf "$work/curl"
  mkdir -p "$work/curl"
  for key in info build "${names[@]}"; do
    args+=(-o "$work/curl/$key" "https://127.0.0.1:$port${served[$key]}")
    outs+=("$work/curl/$key")
  done
  timeout -k 5 "$run_limit" strace -o "$work/trace" "$@" bash -c \
    'n=$1; shift; curl -sS --fail --http1.1 --cacert "$0" "${@:1:n}" && shift "$n" && sync "$@"' \
    "$server/ca.pem" "${#args[@]}" "${args[@]}" "${outs[@]}" ||
    { echo "Failed under strace: curl" >&2; exit 1; }
}

# phases FILE: where the runs logged in FILE spent their time, from the steps the update logs;
# the median of each phase in ms.
phases() {
  awk '
    function flush() {
      if (runs) print shown, backup - confirmed, fetching - backup, placed - fetching, last - placed
    }
    /updated in/ { flush(); runs++ }
    /confirmation shown at/ { shown = $5; last = $10 }
    /step at/ {
      at = $4
      if ($6 == "the" && $7 == "user" && $8 == "confirmed") confirmed = at
      else if ($6 == "backup" && $7 == "made:") backup = at
      else if ($6 == "fetching") fetching = at
      else if ($NF == "place" && $(NF - 1) == "in") placed = at
    }
    END { flush() }' "$1" >"$work/phases"
  local column values names=("to the confirmation" "the backup" "the .old copies and side files"
                      "the fetch, its checks and the commit" "the last check, the start, the box")
  for column in 1 2 3 4 5; do
    mapfile -t values < <(awk -v c="$column" '{ print $c }' "$work/phases")
    printf '%s %s ms' "${names[$((column - 1))]}" "$(median "${values[@]}")"
    [ "$column" -eq 5 ] || printf ', '
  done
}

# Calls that reach the disk, counted and timed (only these stop under strace).
# shellcheck disable=SC2054 # the commas belong to strace's list
disk_calls=(-f --seccomp-bpf -c -w -e trace=fsync,fdatasync,rename,renameat,renameat2)

# commit_ms: in a trace of -f -tt -T, from the first rename of a ".old" copy into place (the
# commit's first step) to the end of the last fsync after it.
commit_ms() {
  awk '
    function at(clock,  t) { split(clock, t, ":"); return (t[1] * 3600 + t[2] * 60 + t[3]) * 1000 }
    function took(line) {
      return match(line, /<[0-9.]+>$/) ? substr(line, RSTART + 1, RLENGTH - 2) * 1000 : 0
    }
    start == "" && /renameat2?\(/ && /\.old"(, [A-Z_|]+)?\) = 0/ { start = at($2) }
    start != "" && /fsync\(/ && / = 0 / { end = at($2) + took($0) }
    start != "" && /fsync resumed>/ && / = 0 / { end = at($2) }
    END { if (start == "" || end == "") print "-"; else printf "%.1f\n", end - start }
  ' "$work/trace"
}

# row_update ROW: the rounds of one row; appends its lines to the tables.
summary=()
signing=()
bytes_lines=()
goal_lines=()
goals=0
traces=()
declare -A peak_new
made=
run_row() {
  local row=$1 kind=${1%%:*} link=${1#*:} count kib build_kib label round variant v ms click
  local kib_peak shown fetched
  IFS=: read -r count kib build_kib label <<<"${workload[$kind]}"
  if [ "$made" != "$kind" ]; then
    echo "== making $label"
    make_size "$count" "$kib" "$build_kib" "${unchanged[$kind]:-0}"
    made=$kind
  fi
  rm -f "$steps/$kind-$link"-*.log
  local row_variants=("${variants[@]}")
  if [ "$kind" = resume ]; then
    row_variants=(fresh resumed)
    driver[fresh]=${driver[new]}
    driver[resumed]=${driver[new]}
  fi
  start_link "$link"
  if [ "$kind" != resume ] && [[ " ${variants[*]} " == *" keyed "* ]]; then
    keyed_refuses_plain
  fi
  echo "== $label, $link, $rounds rounds"
  declare -A t=() tc=() rss=() got=()
  local kn=() n1=() n6=() n8=() na=() nb=() rf=() best
  for round in $(seq "$rounds"); do
    for variant in "${row_variants[@]}"; do
      t[$variant,$round]=-
      tc[$variant,$round]=-
      rss[$variant,$round]=-
    done
    for v in $(turns "$round" "${#row_variants[@]}"); do
      variant=${row_variants[$v]}
      case $variant in
        new | keyed | fresh | resumed)
          if [ "$variant" = resumed ] || [ "$kind" = resume ]; then
            # The cut falls in the new build's body, the only large answer of this row.
            stop_server
            local cut=()
            [ "$variant" = fresh ] || cut=(--cut-once-after $((build_kib * 512)))
            start_link "$link" "${cut[@]}"
          fi
          read -r ms click kib_peak fetched <<<"$(run_update "$link" "$variant")"
          [ "$ms" != - ] || hangs+=("$label $link $variant round $round")
          if [ "$ms" = blocked ]; then
            blocked+=("$label $link $variant round $round")
            ms=-
          fi
          t[$variant,$round]=$ms
          tc[$variant,$round]=$click
          rss[$variant,$round]=$kib_peak
          got[$variant,$round]=${fetched:--}
          ;;
        *)
          t[$variant,$round]=$(run_peer "$link" "$variant")
          [ "${t[$variant,$round]}" != - ] || hangs+=("$label $link $variant round $round")
          ;;
      esac
    done
    printf '  round %d:' "$round"
    for variant in "${row_variants[@]}"; do
      printf ' %s %s ms' "$variant" "${t[$variant,$round]}"
      [ "${tc[$variant,$round]}" = - ] || printf ' (click %s ms)' "${tc[$variant,$round]}"
    done
    echo
    if [ "$kind" = resume ]; then
      rf+=("$(ratio "${t[resumed,$round]}" "${t[fresh,$round]}")")
    else
      kn+=("$(ratio "${t[keyed,$round]:--}" "${t[new,$round]:--}")")
      n1+=("$(ratio "${t[new,$round]:--}" "${t[curl1,$round]:--}")")
      n6+=("$(ratio "${t[new,$round]:--}" "${t[curl6,$round]:--}")")
      n8+=("$(ratio "${t[new,$round]:--}" "${t[curl8,$round]:--}")")
      na+=("$(ratio "${t[new,$round]:--}" "${t[aria2,$round]:--}")")
      # The fastest peer of the round, whichever it was.
      best=$(printf '%s\n' "${t[curl1,$round]:--}" "${t[curl6,$round]:--}" "${t[curl8,$round]:--}" \
        "${t[aria2,$round]:--}" | awk '$1 != "-"' | sort -g | head -n 1)
      nb+=("$(ratio "${t[new,$round]:--}" "${best:--}")")
    fi
  done
  med() {  # med VARIANT: the variant's median time over the rounds, as seconds
    local r values=()
    for r in $(seq "$rounds"); do values+=("${t[$1,$r]:--}"); done
    seconds "$(median "${values[@]}")"
  }
  med_click() {  # med_click VARIANT: the same from the click, less the open confirmation
    local r values=()
    for r in $(seq "$rounds"); do values+=("${tc[$1,$r]:--}"); done
    seconds "$(median "${values[@]}")"
  }
  peak() {  # peak VARIANT: the variant's median peak memory
    local r values=()
    for r in $(seq "$rounds"); do values+=("${rss[$1,$r]:--}"); done
    median "${values[@]}"
  }
  if [ "$kind" = same ]; then
    local r sent=()
    for r in $(seq "$rounds"); do sent+=("${got[new,$r]:--}"); done
    local median_sent
    median_sent=$(median "${sent[@]}")
    bytes_lines+=("| $label | $link | $update_bytes | $median_sent | $(awk -v a="$update_bytes" -v b="$median_sent" 'BEGIN { if (b == "-") print "-"; else printf "%d (%.1f %%)", a - b, (a - b) * 100 / a }') |")
  fi
  if [ "$kind" = resume ]; then
    resume_line="| $label | ${link_labels[$link]} | $(med fresh) | $(med resumed) | $(spread "${rf[@]}") |"
    stop_server
    return
  fi
  shown=${link_labels[$link]}
  summary+=("| $label | $shown | $(med new) | $(med_click new) | $(med keyed) | $(med curl1) | $(med curl6) | $(med curl8) | $(med aria2) | $(spread "${n1[@]}") | $(spread "${n6[@]}") | $(spread "${n8[@]}") | $(spread "${na[@]}") | $(spread "${nb[@]}") |")
  signing+=("| $label | $shown | $(spread "${kn[@]}") | $(mib "$(peak new)") | $(mib "$(peak keyed)") |")
  peak_new[$row]=$(peak new)
  if [[ " ${variants[*]} " == *" keyed "* ]]; then
    goal_lines+=("$(goal "Goal: $label, $shown: keyed/new <= 1.05" "$(median "${kn[@]}")" 1.05)") ||
      goals=1
  fi
  if [[ $link == 100ms* || $link == 200ms* ]] && [[ $link != *mbit ]]; then
    goal_lines+=("$(goal "Goal: $label, $shown: new/best peer <= 1.1" "$(median "${nb[@]}")" 1.1)") ||
      goals=1
  fi
  if [ "$row" = small:direct ] && [[ " ${variants[*]} " == *" curl1 "* ]]; then
    goal_lines+=("$(goal "Goal: $label, $shown: new/curl <= 1.1" "$(median "${n1[@]}")" 1.1)") ||
      goals=1
  fi
  for variant in new keyed; do
    [ -e "$steps/$kind-$link-$variant.log" ] || continue
    traces+=("$label, ${link_labels[$link]}, $variant, where its time goes (medians of the timed runs): $(
      phases "$steps/$kind-$link-$variant.log")")
  done
  if [ "$link" = direct ] && [ "$trace" = 1 ]; then
    for variant in new curl; do
      if [ "$variant" = curl ]; then
        trace_curl "${disk_calls[@]}"
      else
        trace_update "$variant" "${disk_calls[@]}"
      fi
      traces+=("$label, $variant: $(awk '$NF ~ /^(fsync|fdatasync|rename|renameat|renameat2)$/ {
        printf "%s%s %d calls %.0f ms", sep, $NF, $4, $2 * 1000; sep = ", " }' "$work/trace")")
    done
    if [ "$count" -eq 20 ]; then
      local commits=()
      for round in $(seq "$rounds"); do
        trace_update new -f --seccomp-bpf -tt -T -e trace=renameat,renameat2,rename,fsync
        commits+=("$(commit_ms)")
      done
      traces+=("$label, new: the commit (first rename of a .old copy to the last fsync) took $(
        spread "${commits[@]}") ms over $rounds runs")
    fi
  fi
  stop_server
}

: >"$server/access.log"
resume_line=
for row in "${rows[@]}"; do
  run_row "$row"
done

echo
echo "Medians of $rounds rounds, every client timed alike from its process's start to its end:"
echo "the window's driver less the person's two pauses (before the click, on the confirmation),"
echo "each peer process with its sync; new from the click to the last box (less the open"
echo "confirmation) beside it; per-round ratios, of the times from the start, as median"
echo "[min-max]; curl -Z N is curl --parallel --parallel-max N (with --http2 on the HTTP/2 rows,"
echo "else --http1.1); the best peer is each round's fastest"
if [ ${#summary[@]} -gt 0 ]; then
  echo "| files | link | new | new from the click | keyed | curl | curl -Z 6 | curl -Z 8 | aria2c -j8 | new / curl | new / curl -Z 6 | new / curl -Z 8 | new / aria2c | new / best peer |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${summary[@]}"
  echo
  echo "The update built with a signing key (keyed) against new, paired per round:"
  echo "| files | link | keyed / new | new peak RSS | keyed peak RSS |"
  echo "|---|---|---|---|---|"
  printf '%s\n' "${signing[@]}"
fi
if [ -n "$resume_line" ]; then
  echo
  echo "The new build's body cut once at half by the relay, resumed, against an uncut transfer:"
  echo "| build | link | uncut | cut and resumed | resumed / uncut |"
  echo "|---|---|---|---|---|"
  echo "$resume_line"
fi
if [ ${#bytes_lines[@]} -gt 0 ]; then
  echo
  echo "Bytes the server sent the new update for its files (median), against the bytes of those"
  echo "files, which each peer fetches whole:"
  echo "| files | link | the update's files | sent to new | saved |"
  echo "|---|---|---|---|---|"
  printf '%s\n' "${bytes_lines[@]}"
fi
if [ ${#traces[@]} -gt 0 ]; then
  echo
  echo "The new and keyed updates' own steps:"
  printf '  %s\n' "${traces[@]}"
fi
echo
# The new update's peak does not grow with what it moves: 84 MiB against 6.4 MiB.
if [ -n "${peak_new[big:direct]:-}" ] && [ -n "${peak_new[small:direct]:-}" ]; then
  big=${peak_new[big:direct]}
  small=${peak_new[small:direct]}
  line="Goal: peak RSS of new on 64 MiB + 20 x 1 MiB within 4 MiB of that on 100 x 64 KiB (direct)"
  goal_lines+=("$(goal "$line" "$(awk -v a="$big" -v b="$small" 'BEGIN { print (a == "-" || b == "-") ? "-" : (a - b) / 1024 }')" 4)") ||
    goals=1
fi
printf '%s\n' "${goal_lines[@]}"
if [ "${#hangs[@]}" -gt 0 ]; then
  echo "Runs that hung and were killed after $run_limit s: ${#hangs[@]}"
  printf '  %s\n' "${hangs[@]}"
  goals=1
else
  echo "No run hung."
fi
if [ "${#blocked[@]}" -gt 0 ]; then
  echo "Runs left out because a program of the same name kept running: ${#blocked[@]}"
  printf '  %s\n' "${blocked[@]}"
fi
exit "$goals"
