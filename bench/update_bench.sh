#!/usr/bin/env bash
# Whole-update benchmark: the real window (bench/update_driver.cpp) updates a generated program
# folder against a local nginx over HTTPS, once direct and once through a relay that adds 50 ms
# each way (bench/delay_relay.py). Each round runs, in turns: the update as it landed before its
# files were staged and fetched side by side ("landed", the code at BENCH_LANDED built with the
# same driver), the update of this checkout ("new"), one curl process fetching the same
# addresses over one connection, and one curl fetching them side by side (--parallel-max 6),
# each curl followed by one sync of what it wrote, and the update of this checkout built with a
# signing key made for the run ("keyed", in build/bench-update-keys), against the same files
# with the update document signed by aktualizace-publish release. Every file is checked after
# every run.
# The driver pauses as a person reads, before the click and on the confirmation, longer than
# the server keeps an idle connection open, so the update finds no connection left open.
# Usage: bench/update_bench.sh [ROUNDS]    (default 5; BENCH_PORT overrides the port 48600,
# nginx listens on the next one while the relay takes the first; BENCH_LANDED the landed
# commit, 953389d; BENCH_RUN_LIMIT the seconds after which a run counts as hung, 180;
# BENCH_KEYED_ONLY=1 runs only new and keyed, for the cost of the signature checks in under
# half the time). Only ratios from one run mean much on a shared machine.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/nginx.sh
rounds=${1:-5}
port=${BENCH_PORT:-48600}
landed_commit=${BENCH_LANDED:-953389d}
run_limit=${BENCH_RUN_LIMIT:-180}
keyed_only=${BENCH_KEYED_ONLY:-0}
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [ROUNDS]" >&2; exit 2; }
[[ $keyed_only =~ ^[01]$ ]] || { echo "BENCH_KEYED_ONLY is 0 or 1" >&2; exit 2; }
# A server closes a connection left idle this long; each of the driver's pauses is longer.
keepalive_s=1
think_ms=1500

scripts/install-deps.sh bench

build=$PWD/build/bench-update
landed=$PWD/build/bench-landed
keyed=$PWD/build/bench-update-keys
server=$build/server  # CA, certificate, nginx prefix, config and access log
data=$build/data      # the served tree, made anew for each size
old=$build/old        # the installed program folder each update starts from
work=$build/work      # the folder being updated, and curl's copies
bin=$build/bin        # a stand-in for the desktop opener that starts the new build
source=$build/source  # the publisher's files, which aktualizace-publish lays out in $data
signed=$build/signed  # the same release laid out with the key, for its signed document
documents=$build/documents  # plain.xml and keyed.xml, the one in place served to each run
mkdir -p "$server" "$data" "$old" "$work" "$bin" "$documents"
free_mib=$(df -Pm "$build" | awk 'NR == 2 { print $4 }')
if [ "$free_mib" -lt 1024 ]; then
  echo "Only $free_mib MiB free under $build; the benchmark needs 1024 MiB." >&2
  exit 1
fi
for p in "$port" "$((port + 1))"; do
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

# All builds talk to 127.0.0.1:PORT, where nginx listens for the direct runs and the relay
# for the others. The landed code is a plain export of its commit with this driver in it; the
# keyed build is this checkout with the public key of a key made afresh for each run.
echo "== build (new: $build/build, keyed: $keyed/build, landed $landed_commit: $landed/build)"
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
if [ "$keyed_only" = 0 ]; then
  rm -rf "$landed/src"
  mkdir -p "$landed/src"
  git archive "$landed_commit" | tar -x -C "$landed/src"
  cp bench/update_driver.cpp bench/CMakeLists.txt "$landed/src/bench/"
  (cd "$landed/src" && cmake --preset release -B "$landed/build" "${configure[@]}" >/dev/null)
  cmake --build "$landed/build" -j6 --target whole_update_driver
  driver[landed]=$landed/build/bench/whole_update_driver
fi
make_pe=$build/build/tests/make_pe
export QT_QPA_PLATFORM=offscreen
printf '#!/bin/sh\nexit 0\n' >"$bin/xdg-open"
chmod 755 "$bin/xdg-open"

nginx_pid=
relay_pid=
stop_servers() {
  local pid
  for pid in $nginx_pid $relay_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  nginx_pid=
  relay_pid=
}
cleanup() {
  stop_servers
  rm -rf "$work"
}
trap cleanup EXIT

# start_servers LINK: nginx on PORT (direct), or on PORT+1 behind the relay on PORT.
start_servers() {
  local nginx_port=$port
  [ "$1" = relay ] && nginx_port=$((port + 1))
  write_nginx_config "$server" "$nginx_port" "$data" "$keepalive_s" "$server/access.log"
  nginx -e "$server/error.log" -c "$server/nginx.conf" -p "$server" -g 'daemon off;' &
  nginx_pid=$!
  if [ "$1" = relay ]; then
    python3 bench/delay_relay.py --listen "$port" --target "$nginx_port" --delay-ms 50 \
      >"$server/relay.log" 2>&1 &
    relay_pid=$!
  fi
  echo ok >"$data/ready"
  chmod 755 "$data"
  for _ in $(seq 100); do
    curl -sf --cacert "$server/ca.pem" -o /dev/null "https://127.0.0.1:$port/ready" && return
    kill -0 "$nginx_pid" 2>/dev/null || { cat "$server/error.log" >&2; exit 1; }
    [ -z "$relay_pid" ] || kill -0 "$relay_pid" 2>/dev/null ||
      { cat "$server/relay.log" >&2; exit 1; }
    sleep 0.1
  done
  echo "The server on port $port did not answer." >&2
  exit 1
}

random_file() {  # random_file PATH KIB
  dd if=/dev/urandom of="$1" bs=1K count="$2" iflag=fullblock status=none
}

same_or_fail() {
  cmp -s "$1" "$2" || { echo "$2 differs from $1" >&2; exit 1; }
}

# median and spread take numbers; a run that hung, or a variant left out, left a "-", which
# they skip.
median() {
  printf '%s\n' "$@" | awk '$1 != "-" && NF' | sort -g | awk '{ v[NR] = $1 }
    END {
      if (NR == 0) print "-"
      else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    }'
}

spread() {  # spread VALUES...: "median [min-max]"
  local m
  m=$(median "$@")
  printf '%s\n' "$@" | awk '$1 != "-" && NF' | sort -g | awk -v m="$m" '{ v[NR] = $1 }
    END { if (NR == 0) printf "-"; else printf "%.2f [%.2f-%.2f]", m, v[1], v[NR] }'
}

ratio() {  # ratio A B: A / B, or "-" when either is missing
  awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-") print "-"; else printf "%.3f", a / b }'
}

mib() {  # mib KIB
  awk -v v="$1" 'BEGIN { if (v == "-") print "-"; else printf "%.1f MiB", v / 1024 }'
}

seconds() {  # seconds MS
  awk -v v="$1" 'BEGIN { if (v == "-") print "-"; else printf "%.2f s", v / 1000 }'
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

# make_size COUNT FILE_KIB BUILD_KIB: the installed folder and the served tree for one size,
# with its update document unsigned (plain.xml) and signed (keyed.xml).
declare -a names
declare -A served
make_size() {
  local count=$1 kib=$2 build_kib=$3 i name
  rm -rf "$old" "$data/data" "$source" "$signed"
  mkdir -p "$old" "$source"
  "$make_pe" "$old/dulmaron.exe" 5.3.12.1 >/dev/null
  names=()
  for i in $(seq -w 1 "$count"); do
    names+=("soubor$i.dat")
  done
  served=()
  local key rest
  while read -r key rest; do
    case $key in
      tmpExe) tmp_exe=$rest ;;
      bak) bak=$rest ;;
      info | build) served[$key]=${rest#https://127.0.0.1:"$port"} ;;
      file) served[${rest%% *}]=${rest#* https://127.0.0.1:"$port"} ;;
    esac
  done < <("${driver[new]}" --addresses "$old/dulmaron.exe" "${names[@]}")
  # The new build: a complete executable with BUILD_KIB of data after its image.
  "$make_pe" "$source/dulmaron.exe" 5.3.13.0 >/dev/null
  random_file "$source/overlay" "$build_kib"
  cat "$source/overlay" >>"$source/dulmaron.exe"
  rm "$source/overlay"
  for name in "${names[@]}"; do
    random_file "$source/$name" "$kib"
    random_file "$old/$name" "$kib"
  done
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
# its threads to STACKS and kills it. Its status, 124 when it was killed.
bounded_driver() {
  local log=$1 stacks=$2 pid start=$SECONDS status=0
  shift 2
  PATH=$bin:$PATH "$@" >"$log" 2>&1 &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    if [ $((SECONDS - start)) -ge "$run_limit" ]; then
      gdb -batch -p "$pid" -ex 'thread apply all bt' >"$stacks" 2>&1 || true
      kill -KILL "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      return 124
    fi
    sleep 0.2
  done
  wait "$pid" || status=$?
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
  if [ "$status" -ne 1 ] || ! grep -q 'not signed by the publisher' "$work/driver.log" ||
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

# run_update LINK VARIANT: prints the driver's time from the click to the end in ms and its
# peak RSS in KiB; "- -" when the run hung, "blocked -" when a program of the same name kept
# running for minutes.
run_update() {
  local link=$1 variant=$2 log=$work/driver.log name attempt status from
  serve_document "$(document_for "$variant")"
  # Tests elsewhere on a shared machine may run a program of that name, sometimes for a while.
  for attempt in $(seq 30); do
    rm -rf "$work/program"
    cp -r "$old" "$work/program"
    sync
    from=$(stat -c %s "$server/access.log")
    status=0
    bounded_driver "$log" "$build/hang-$link-$variant-${#hangs[@]}.stacks" "${driver[$variant]}" \
      --think-ms "$think_ms" "$work/program/dulmaron.exe" || status=$?
    [ "$status" -eq 3 ] || break
    echo "  ($link $variant: a running instance was found, again in 3 s)" >&2
    sleep 3
  done
  if [ "$status" -eq 3 ]; then
    echo "  BLOCKED: $link $variant found a running instance $attempt times; left out" >&2
    echo "blocked -"
    return
  fi
  if [ "$status" -eq 124 ]; then
    cp "$log" "$build/hang-$link-$variant-${#hangs[@]}.log"
    echo "  HANG: $link $variant killed after $run_limit s; its stacks and log are in" \
      "$build/hang-$link-$variant-${#hangs[@]}.*" >&2
    echo "- -"
    return
  fi
  [ "$status" -eq 0 ] || { echo "Failed: $link $variant" >&2; cat "$log" >&2; exit 1; }
  same_or_fail "$data${served[build]}" "$work/program/$tmp_exe"
  same_or_fail "$old/dulmaron.exe" "$work/program/$bak"
  for name in "${names[@]}"; do
    same_or_fail "$data${served[$name]}" "$work/program/$name"
    same_or_fail "$old/$name" "$work/program/$name.old"
  done
  check_connections "$from"
  cat "$log" >>"$work/steps-$link-$variant"
  sed -n 's/.*updated in \([0-9]*\) ms.*peak RSS \([0-9]*\) KiB.*/\1 \2/p' "$log"
}

# run_curl LINK one|parallel: one curl process fetching the same addresses over one connection,
# or side by side over up to 6, then one sync of what it wrote; prints its wall time in ms, or
# "-" when it hung.
run_curl() {
  local mode=$2 base=https://127.0.0.1:$port args=() outs=() key start end status=0
  serve_document plain
  rm -rf "$work/curl"
  mkdir -p "$work/curl"
  for key in info build "${names[@]}"; do
    args+=(-o "$work/curl/$key" "$base${served[$key]}")
    outs+=("$work/curl/$key")
  done
  [ "$mode" = parallel ] && args=(--parallel --parallel-max 6 "${args[@]}")
  sync
  start=$(date +%s%N)
  timeout -k 5 "$run_limit" curl -sS --no-progress-meter --fail --http1.1 \
    --cacert "$server/ca.pem" "${args[@]}" || status=$?
  [ "$status" -ne 0 ] || sync "${outs[@]}"
  end=$(date +%s%N)
  if [ "$status" -eq 124 ]; then
    echo "  HANG: $1 curl $mode killed after $run_limit s" >&2
    echo "-"
    return
  fi
  [ "$status" -eq 0 ] || { echo "Failed: $1 curl $mode" >&2; exit 1; }
  for key in info build "${names[@]}"; do
    same_or_fail "$data${served[$key]}" "$work/curl/$key"
  done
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

: >"$server/access.log"
sizes=("20:1024:65536:64 MiB + 20 x 1 MiB" "100:64:64:100 x 64 KiB")
links=(direct relay)
variants=(landed new keyed curl1 curlpar)
[ "$keyed_only" = 0 ] || variants=(new keyed)
summary=()
memory=()
signing=()
goal_lines=()
goals=0
traces=()
declare -A peak_new
for entry in "${sizes[@]}"; do
  IFS=: read -r count kib build_kib label <<<"$entry"
  echo "== making $label"
  make_size "$count" "$kib" "$build_kib"
  rm -f "$work"/steps-*
  for link in "${links[@]}"; do
    start_servers "$link"
    [ "$link" != direct ] || keyed_refuses_plain
    echo "== $label, $link, $rounds rounds"
    declare -A t=()
    declare -a rss_landed=() rss_new=() rss_keyed=() nl=() n1=() np=() kn=()
    for round in $(seq "$rounds"); do
      for variant in landed new keyed curl1 curlpar; do t[$variant,$round]=-; done
      # The variants take turns going first, so none always follows the same neighbour.
      for turn in $(seq 0 $((${#variants[@]} - 1))); do
        variant=${variants[$(((turn + round - 1) % ${#variants[@]}))]}
        case $variant in
          landed | new | keyed)
            out=$(run_update "$link" "$variant")
            read -r ms kib_peak <<<"$out"
            [ "$ms" != - ] || hangs+=("$label $link $variant round $round")
            if [ "$ms" = blocked ]; then
              blocked+=("$label $link $variant round $round")
              ms=-
            fi
            t[$variant,$round]=$ms
            case $variant in
              new) rss_new+=("$kib_peak") ;;
              keyed) rss_keyed+=("$kib_peak") ;;
              landed) rss_landed+=("$kib_peak") ;;
            esac
            ;;
          curl1) t[curl1,$round]=$(run_curl "$link" one) ;;
          curlpar) t[curlpar,$round]=$(run_curl "$link" parallel) ;;
        esac
        [ "${t[$variant,$round]}" != - ] || [[ $variant != curl* ]] ||
          hangs+=("$label $link $variant round $round")
      done
      nl+=("$(ratio "${t[new,$round]}" "${t[landed,$round]}")")
      n1+=("$(ratio "${t[new,$round]}" "${t[curl1,$round]}")")
      np+=("$(ratio "${t[new,$round]}" "${t[curlpar,$round]}")")
      kn+=("$(ratio "${t[keyed,$round]}" "${t[new,$round]}")")
      printf '  round %d: landed %5s ms  new %5s ms  keyed %5s ms  curl %5s ms  curl -Z %5s ms' \
        "$round" "${t[landed,$round]}" "${t[new,$round]}" "${t[keyed,$round]}" \
        "${t[curl1,$round]}" "${t[curlpar,$round]}"
      printf '  new/landed %s  new/curl %s  new/curl -Z %s  keyed/new %s\n' "${nl[-1]}" \
        "${n1[-1]}" "${np[-1]}" "${kn[-1]}"
    done
    med() {  # med VARIANT: the variant's median time over the rounds
      local r values=()
      for r in $(seq "$rounds"); do values+=("${t[$1,$r]}"); done
      median "${values[@]}"
    }
    summary+=("$(printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s |' "$label" "$link" \
      "$(seconds "$(med landed)")" "$(seconds "$(med new)")" "$(seconds "$(med curl1)")" \
      "$(seconds "$(med curlpar)")" "$(spread "${nl[@]}")" "$(spread "${n1[@]}")" \
      "$(spread "${np[@]}")")")
    memory+=("$(printf '| %s | %s | %s | %s |' "$label" "$link" \
      "$(mib "$(median "${rss_landed[@]}")")" "$(mib "$(median "${rss_new[@]}")")")")
    signing+=("$(printf '| %s | %s | %s | %s | %s | %s | %s |' "$label" "$link" \
      "$(seconds "$(med new)")" "$(seconds "$(med keyed)")" "$(spread "${kn[@]}")" \
      "$(mib "$(median "${rss_new[@]}")")" "$(mib "$(median "${rss_keyed[@]}")")")")
    peak_new[$label,$link]=$(median "${rss_new[@]}")
    checks=()
    if [ "$keyed_only" = 1 ]; then
      :  # curl did not run
    elif [ "$link" = relay ]; then
      limit=1.3
      [ "$count" -eq 100 ] && limit=1.5
      checks=("new/curl -Z:$(median "${np[@]}"):$limit")
    else
      checks=("new/curl:$(median "${n1[@]}"):1.1")
    fi
    for check in "${checks[@]}"; do
      IFS=: read -r what value limit <<<"$check"
      goal="Goal: $label, $link: $what <= $limit"
      if awk -v v="$value" -v m="$limit" 'BEGIN { exit !(v != "-" && v <= m) }'; then
        goal_lines+=("$goal: met ($value)")
      else
        goal_lines+=("$goal: NOT met ($value)")
        goals=1
      fi
    done

    # Where a direct run's time goes: system calls that reach the disk, counted and timed
    # under strace, and the commit's length on the 20 files.
    for variant in new keyed; do
      traces+=("$label, $link, $variant, where its time goes (medians of the timed runs): $(
        phases "$work/steps-$link-$variant")")
    done
    if [ "$link" = direct ] && [ "$keyed_only" = 0 ]; then
      for variant in landed new curl; do
        if [ "$variant" = curl ]; then
          trace_curl "${disk_calls[@]}"
        else
          trace_update "$variant" "${disk_calls[@]}"
        fi
        traces+=("$label, $variant: $(awk '$NF ~ /^(fsync|fdatasync|rename|renameat|renameat2)$/ {
          printf "%s%s %d calls %.0f ms", sep, $NF, $4, $2 * 1000; sep = ", " }' "$work/trace")")
      done
      if [ "$count" -eq 20 ]; then
        commits=()
        for round in $(seq "$rounds"); do
          trace_update new -f --seccomp-bpf -tt -T -e trace=renameat,renameat2,rename,fsync
          commits+=("$(commit_ms)")
        done
        traces+=("$label, new: the commit (first rename of a .old copy to the last fsync) took $(
          spread "${commits[@]}") ms over $rounds runs")
      fi
    fi
    stop_servers
  done
done

echo
echo "Medians of $rounds rounds: the window from the click on the update button to the last box"
echo "(less the time the confirmation stood open), each curl process with its sync; per-round"
echo "ratios as median [min-max]; curl -Z is curl --parallel --parallel-max 6"
printf '| %s ' files link landed new 'curl + sync' 'curl -Z + sync' 'new / landed' 'new / curl' \
  'new / curl -Z'
echo "|"
echo "|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${summary[@]}"
echo
echo "| files | link | landed peak RSS | new peak RSS |"
echo "|---|---|---|---|"
printf '%s\n' "${memory[@]}"
echo
echo "The update built with a signing key (keyed) against new, paired per round; keyed / new as"
echo "median [min-max]:"
echo "| files | link | new | keyed | keyed / new | new peak RSS | keyed peak RSS |"
echo "|---|---|---|---|---|---|---|"
printf '%s\n' "${signing[@]}"
echo
echo "The new and keyed updates' own steps and, on direct runs under strace (untimed), the flushes:"
printf '  %s\n' "${traces[@]}"
echo
# The new update's peak does not grow with what it moves: 84 MiB against 6.4 MiB.
big=${peak_new[64 MiB + 20 x 1 MiB,direct]}
small=${peak_new[100 x 64 KiB,direct]}
goal="Goal: peak RSS of new on 64 MiB + 20 x 1 MiB within 4 MiB of that on 100 x 64 KiB (direct)"
if awk -v a="$big" -v b="$small" 'BEGIN { exit !(a != "-" && b != "-" && a - b <= 4096) }'; then
  goal_lines+=("$goal: met ($big KiB, $small KiB)")
else
  goal_lines+=("$goal: NOT met ($big KiB, $small KiB)")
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
