# Sourced by the benchmarks: nginx serving a folder over HTTPS on loopback, optionally behind
# bench/delay_relay.py, and the timing and figures every benchmark shares.

# write_nginx_config SERVER_DIR PORT DATA_DIR [KEEPALIVE_S ACCESS_LOG]: the config, with
# certificate and key from SERVER_DIR, goes to SERVER_DIR/nginx.conf. KEEPALIVE_S is how long
# an idle connection stays open (nginx's default 75 s when not given); ACCESS_LOG, when given,
# gets one line per request: the connection's serial number, its request count, the path and
# the bytes of the body sent. With nginx_http2=1 set it offers HTTP/2 beside HTTP/1.1 (ALPN).
nginx_http2=
write_nginx_config() {
  local server=$1 port=$2 data=$3 keepalive=${4:-75} access_log=off
  if [ -n "${5:-}" ]; then
    access_log="$5 bench"
  fi
  cat >"$server/nginx.conf" <<CONF
worker_processes 1;
pid $server/nginx.pid;
error_log $server/error.log warn;
events { worker_connections 64; }
http {
    log_format bench '\$connection \$connection_requests \$uri \$body_bytes_sent';
    access_log $access_log;
    keepalive_timeout ${keepalive}s;
    sendfile on;
    tcp_nopush on;
    default_type application/octet-stream;
    client_body_temp_path $server/body;
    proxy_temp_path $server/proxy;
    fastcgi_temp_path $server/fastcgi;
    uwsgi_temp_path $server/uwsgi;
    scgi_temp_path $server/scgi;
    server {
        listen 127.0.0.1:$port ssl${nginx_http2:+ http2};
        ssl_certificate $server/server.pem;
        ssl_certificate_key $server/server.key;
        ssl_protocols TLSv1.2 TLSv1.3;  # Debian's nginx offers TLS 1.3 only when asked
        root $data;
    }
}
CONF
}

# make_certificates SERVER_DIR: a CA and a certificate for 127.0.0.1 signed by it, made afresh
# each run (ca.pem, server.pem, server.key); the builds read the CA file by path.
make_certificates() {
  local server=$1 ec_key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  openssl req -x509 "${ec_key[@]}" -keyout "$server/ca.key" -out "$server/ca.pem" -days 30 \
    -subj "/CN=Aktualizace Bench CA" 2>/dev/null
  openssl req -x509 "${ec_key[@]}" -keyout "$server/server.key" -out "$server/server.pem" \
    -days 30 -subj "/CN=127.0.0.1" -CA "$server/ca.pem" -CAkey "$server/ca.key" \
    -addext "subjectAltName=IP:127.0.0.1" -addext "basicConstraints=critical,CA:FALSE" \
    -addext "extendedKeyUsage=serverAuth" 2>/dev/null
}

# ports_free PORT...: fails, saying so, when something listens on one of them.
ports_free() {
  local p
  for p in "$@"; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "Port $p is in use; set BENCH_PORT to a free one (the builds are configured with it)." >&2
      return 1
    fi
  done
}

# start_server SERVER_DIR DATA_DIR PORT [KEEPALIVE_S ACCESS_LOG [RELAY_ARGS...]]: nginx serving
# DATA_DIR on PORT, or with RELAY_ARGS (delay_relay.py's options: --delay-ms and so on) on
# PORT+1 behind the relay on PORT; returns once PORT answers. Sets nginx_pid and relay_pid.
nginx_pid=
relay_pid=
start_server() {
  local server=$1 data=$2 port=$3 keepalive=${4:-75} log=${5:-} nginx_port=$3
  shift $(($# < 5 ? $# : 5))
  [ $# -eq 0 ] || nginx_port=$((port + 1))
  write_nginx_config "$server" "$nginx_port" "$data" "$keepalive" "$log"
  nginx -e "$server/error.log" -c "$server/nginx.conf" -p "$server" -g 'daemon off;' &
  nginx_pid=$!
  relay_pid=
  if [ $# -gt 0 ]; then
    python3 bench/delay_relay.py --listen "$port" --target "$nginx_port" "$@" \
      >"$server/relay.log" 2>&1 &
    relay_pid=$!
  fi
  local _
  for _ in $(seq 100); do
    # Any answer will do (a 404 too): the server is up and its certificate good.
    curl -s --cacert "$server/ca.pem" -o /dev/null "https://127.0.0.1:$port/" && return
    kill -0 "$nginx_pid" 2>/dev/null || { cat "$server/error.log" >&2; return 1; }
    [ -z "$relay_pid" ] || kill -0 "$relay_pid" 2>/dev/null ||
      { cat "$server/relay.log" >&2; return 1; }
    sleep 0.1
  done
  echo "The server on port $port did not answer." >&2
  return 1
}

# start_proxy SERVER_DIR PROXY_PORT TARGET_PORT: squid on 127.0.0.1:PROXY_PORT, caching nothing,
# that tunnels CONNECT to 127.0.0.1:TARGET_PORT only and refuses all else; returns once it
# listens. Sets proxy_pid; stop_server ends it too.
proxy_pid=
start_proxy() {
  local server=$1 proxy_port=$2 target=$3 _
  mkdir -p "$server/squid"
  chown proxy: "$server/squid" 2>/dev/null || true
  cat >"$server/squid.conf" <<CONF
http_port 127.0.0.1:$proxy_port
acl bench_target dst 127.0.0.1/32
acl bench_port port $target
acl CONNECT method CONNECT
http_access allow CONNECT bench_target bench_port
http_access deny all
cache deny all
cache_mem 8 MB
access_log stdio:$server/squid/access.log
cache_log $server/squid/cache.log
pid_filename $server/squid/squid.pid
coredump_dir $server/squid
visible_hostname bench-proxy
shutdown_lifetime 0 seconds
CONF
  squid -N -f "$server/squid.conf" &
  proxy_pid=$!
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$proxy_port") 2>/dev/null && return
    kill -0 "$proxy_pid" 2>/dev/null || { cat "$server/squid/cache.log" >&2; return 1; }
    sleep 0.1
  done
  echo "The proxy on port $proxy_port did not listen." >&2
  return 1
}

# stop_server: ends the nginx, relay and proxy that start_server and start_proxy started.
stop_server() {
  local pid
  for pid in $nginx_pid $relay_pid $proxy_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  nginx_pid=
  relay_pid=
  proxy_pid=
}

# read_addresses PORT DRIVER EXE [NAME...]: what the update of EXE writes and fetches, as
# `DRIVER --addresses` prints it (bench/update_driver.cpp), into tmp_exe, bak and the caller's
# associative array served: the server's path of info (the document), build and each NAME.
read_addresses() {
  local port=$1 driver=$2 key rest
  shift 2
  while read -r key rest; do
    case $key in
      tmpExe) tmp_exe=$rest ;;
      bak) bak=$rest ;;
      info | build) served[$key]=${rest#https://127.0.0.1:"$port"} ;;
      file) served[${rest%% *}]=${rest#* https://127.0.0.1:"$port"} ;;
    esac
  done < <("$driver" --addresses "$@")
}

# turns ROUND COUNT: the order in which COUNT variants run in ROUND (0-based indices), so none
# always goes first or follows the same neighbour.
turns() {
  local turn
  for turn in $(seq 0 $(($2 - 1))); do
    echo $(((turn + $1 - 1) % $2))
  done
}

# run_timed STATS CMD...: runs CMD under /usr/bin/time -v into STATS and prints its wall time
# in milliseconds. Dirty data of earlier commands is written out first, outside the timing.
run_timed() {
  local stats=$1 start end
  shift
  sync
  start=$(date +%s%N)
  /usr/bin/time -v -o "$stats" "$@" >"$stats.log" 2>&1 || {
    echo "Failed: $*" >&2
    cat "$stats.log" "$stats" >&2
    return 1
  }
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

peak_kib() {  # peak_kib STATS: the peak resident memory /usr/bin/time -v wrote there
  awk -F': ' '/Maximum resident set size/ { print $2 }' "$1"
}

# median and spread take numbers; a run that hung or a variant left out leaves a "-", which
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

# goal LINE VALUE LIMIT: "LINE: met (VALUE)" or "LINE: NOT met (VALUE)"; fails when not met.
goal() {
  if awk -v v="$2" -v m="$3" 'BEGIN { exit !(v != "-" && v <= m) }'; then
    echo "$1: met ($2)"
  else
    echo "$1: NOT met ($2)"
    return 1
  fi
}
