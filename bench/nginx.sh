# Sourced by the benchmarks: nginx serving a folder over HTTPS on loopback.

# write_nginx_config SERVER_DIR PORT DATA_DIR [KEEPALIVE_S ACCESS_LOG]: the config, with
# certificate and key from SERVER_DIR, goes to SERVER_DIR/nginx.conf. KEEPALIVE_S is how long
# an idle connection stays open (nginx's default 75 s when not given); ACCESS_LOG, when given,
# gets one line per request: the connection's serial number, its request count, the path and
# the bytes of the body sent.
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
        listen 127.0.0.1:$port ssl;
        ssl_certificate $server/server.pem;
        ssl_certificate_key $server/server.key;
        ssl_protocols TLSv1.2 TLSv1.3;  # Debian's nginx offers TLS 1.3 only when asked
        root $data;
    }
}
CONF
}
