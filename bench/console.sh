#!/usr/bin/env bash
# The console server answering GET "/api/installation" under `wrk --latency`
# with 50 connections on loopback, beside nginx serving the same bytes as a
# static file in the same run: requests/s and p99 latency of each.
# Usage: bench/console.sh [seconds] (default 10).
set -euo pipefail
cd "$(dirname "$0")/.."
DUREE=${1:-10}
make installer >/dev/null
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVANE_TESTS=OFF -DSORVANE_BENCH=ON >/dev/null
cmake --build build-bench -j "${JOBS:-3}" --target bench_console >/dev/null

# The peers, from Debian.
if ! command -v wrk >/dev/null || ! [ -x /usr/sbin/nginx ]; then
  apt-get install -y -qq wrk nginx-light >/dev/null 2>&1
fi

TRAVAIL=$(mktemp -d)
PIDS=()
nettoyer() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$TRAVAIL"
}
trap nettoyer EXIT

# Our console.
./build-bench/bench/bench_console "$TRAVAIL" >"$TRAVAIL/port" 2>"$TRAVAIL/console.log" &
PIDS+=($!)
for _ in $(seq 50); do grep -q '^port ' "$TRAVAIL/port" 2>/dev/null && break; sleep 0.1; done
PORT=$(awk '/^port /{print $2}' "$TRAVAIL/port")
[ -n "$PORT" ] || { echo "la console n'a pas démarré" >&2; cat "$TRAVAIL/console.log" >&2; exit 1; }

# nginx with the same bytes as a static file, on a free port of its own.
mkdir -p "$TRAVAIL/www/api" "$TRAVAIL/nginx"
curl -s "http://127.0.0.1:$PORT/api/installation" >"$TRAVAIL/www/api/installation"
PORT_NGINX=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$TRAVAIL/nginx/nginx.conf" <<CONF
worker_processes 2;
pid $TRAVAIL/nginx/nginx.pid;
error_log $TRAVAIL/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $TRAVAIL/nginx/body;
  default_type application/json;
  server {
    listen 127.0.0.1:$PORT_NGINX;
    root $TRAVAIL/www;
  }
}
CONF
/usr/sbin/nginx -c "$TRAVAIL/nginx/nginx.conf" -g 'daemon off;' &
PIDS+=($!)
sleep 0.5

mesurer() {
  wrk --latency -t2 -c50 -d"${DUREE}s" "$1" >"$TRAVAIL/wrk.txt"
  local rps p99
  rps=$(awk '/^Requests\/sec:/{print $2}' "$TRAVAIL/wrk.txt")
  p99=$(awk '$1=="99%"{print $2}' "$TRAVAIL/wrk.txt")
  printf '%-28s %12s req/s   p99 %s\n' "$2" "$rps" "$p99"
}
echo "GET /api/installation, 50 connexions, ${DUREE} s, boucle locale"
mesurer "http://127.0.0.1:$PORT/api/installation" "console Sorvane"
mesurer "http://127.0.0.1:$PORT_NGINX/api/installation" "nginx (fichier statique)"
