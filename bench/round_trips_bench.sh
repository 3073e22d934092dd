#!/usr/bin/env bash
# Round trips of an update's connections at the request layer (bench/round_trips_driver.cpp)
# through bench/delay_relay.py at a 200 ms round trip, against nginx over HTTPS: from the click
# to the question (the document fetched again while the files' connections come up), from the
# answer to each file request, and the whole less the question. Rows: nginx keeping an idle
# connection 75 s or 1 s, and the user pausing 0 or 1.5 s before the click and on the question;
# and from the start (the window's first look) to the first file request, less both pauses.
# The times of the requests are nginx's (the moment it read each request, less the relay's
# one-way delay). Usage: bench/round_trips_bench.sh [SOURCE_DIR]   (default this checkout;
# another checkout's request layer is measured with this driver). BENCH_PORT (48496) and the
# next port are used.
set -euo pipefail
cd "$(dirname "$0")/.."
here=$PWD
source_dir=$(cd "${1:-$here}" && pwd)
port=${BENCH_PORT:-48496}
files=6
delay_ms=100
scripts/install-deps.sh bench
. bench/common.sh

build=$here/build/bench-round-trips/$(basename "$source_dir")
server=$build/server
data=$build/data
mkdir -p "$server" "$data/d"
cmake -S "$source_dir" -B "$build/cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DAKTUALIZACE_WINDOW=OFF -DBUILD_TESTING=OFF -DUPDATE_SERVER_HOST="127.0.0.1:$port" >/dev/null
cmake --build "$build/cmake" -j6 --target core profiles >/dev/null
# shellcheck disable=SC2046 # the flags split at blanks
g++ -std=c++20 -O2 -I"$source_dir/core" bench/round_trips_driver.cpp \
  "$build/cmake/core/libcore.a" "$build/cmake/profiles/libprofiles.a" \
  $(pkg-config --libs libcurl libxml-2.0 libsodium libzstd libcrypto Qt6Core) -lpthread \
  -o "$build/driver"
ports_free "$port" "$((port + 1))"
make_certificates "$server"
echo document >"$data/d/doc.xml"
for index in $(seq 0 $((files - 1))); do
  head -c 65536 /dev/urandom >"$data/d/f$index"
done
trap stop_server EXIT

printf '%-22s %10s %10s %10s %s\n' "keep-alive, pause" "to question" "less question" \
  "start to 1st file" "file requests after the answer (round trips)"
for row in "75 0" "75 1500" "1 1500"; do
  read -r keepalive pause <<<"$row"
  write_nginx_config "$server" "$((port + 1))" "$data" "$keepalive"
  # Each request with the moment nginx began reading it.
  sed -i "s|access_log off;|log_format times '\$msec \$request_time \$uri'; access_log $server/times.log times;|" \
    "$server/nginx.conf"
  : >"$server/times.log"
  nginx -e "$server/error.log" -c "$server/nginx.conf" -p "$server" -g 'daemon off;' &
  nginx_pid=$!
  python3 bench/delay_relay.py --listen "$port" --target "$((port + 1))" --delay-ms "$delay_ms" \
    >"$server/relay.log" 2>&1 &
  relay_pid=$!
  for _ in $(seq 100); do grep -q ready "$server/relay.log" && break; sleep 0.1; done
  sleep 0.3
  times=$("$build/driver" "https://127.0.0.1:$port/d/" "$server/ca.pem" "$pause" "$files")
  sleep 0.3
  stop_server
  python3 - "$times" "$server/times.log" "$delay_ms" "$keepalive s, $pause ms" "$pause" <<'PY'
import sys
start, click, shown, answered, done, _ = (float(v) for v in sys.argv[1].split())
delay = float(sys.argv[3]) / 1000
rtt = 2 * delay
sent = sorted(float(t) - float(took) - delay
              for t, took, uri in (line.split() for line in open(sys.argv[2]))
              if uri.startswith("/d/f"))
question = answered - shown
# From the start to the first file request, less the person's two pauses.
first = sent[0] - start - float(sys.argv[5]) / 1000 - question
print("%-22s %10.2f %10.2f %10.2f %s" % (sys.argv[4], (shown - click) / rtt,
      (sent[-1] - click - question) / rtt, first / rtt,
      " ".join("%.2f" % ((s - answered) / rtt) for s in sent)))
PY
done
