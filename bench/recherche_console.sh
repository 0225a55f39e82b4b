#!/usr/bin/env bash
# The console's search route over 100 000 indexed files (by default), free
# mode: `wrk --latency` with 20 connections on "/api/recherche" for a rare
# word ("orchidée", one file in a thousand), a common one ("facture", one in
# three) and a misspelt one ("factrue", answered as "facture" with
# "corrige"); each with the time of one request alone, requests/s and p99
# beside the goal. The named peer, in the same run and under the same wrk
# load, is the same console answering "/api/installation" (a fixed JSON
# answer that reads nothing): the floor of the server itself. The index and
# its search tables are generated once by bench_chercher and kept.
# A page once ranked is kept until the index changes, and wrk repeats one
# query: its figures are those of kept pages. The first request of each query
# ("1re") is its ranking's own cost; "ensuite" is one request alone after it.
# Usage: bench/recherche_console.sh [seconds] [files] [folder]
# (default 10, 100000, build-bench/banc-recherche).
set -euo pipefail
cd "$(dirname "$0")/.."
DUREE=${1:-10}
N=${2:-100000}
DOSSIER=${3:-build-bench/banc-recherche}
make installer >/dev/null
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVANE_TESTS=OFF -DSORVANE_BENCH=ON >/dev/null
cmake --build build-bench -j "${JOBS:-3}" --target sorvane bench_chercher >/dev/null
SORVANE=$PWD/build-bench/sorvane
if ! command -v wrk >/dev/null; then apt-get install -y -qq wrk >/dev/null 2>&1; fi

INDEX="$DOSSIER/n$N/index.db"
if ! [ -e "$DOSSIER/.genere-$N" ]; then
  rm -rf "$DOSSIER/n$N"
  ./build-bench/bench/bench_chercher "$N" 1 "$DOSSIER/n$N" >/dev/null
  touch "$DOSSIER/.genere-$N"
fi

TRAVAIL=$(mktemp -d)
PID=""
nettoyer() {
  [ -z "$PID" ] || kill "$PID" 2>/dev/null || true
  rm -rf "$TRAVAIL"
}
trap nettoyer EXIT
export SORVANE_CONFIG="$TRAVAIL/config"

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
BASE="http://127.0.0.1:$PORT"
"$SORVANE" console --index "$INDEX" --adresse "127.0.0.1:$PORT" >"$TRAVAIL/console.log" 2>&1 &
PID=$!
for _ in $(seq 300); do curl -sf "$BASE/api/installation" >/dev/null 2>&1 && break; sleep 0.1; done
curl -sf "$BASE/api/installation" >/dev/null || { echo "la console n'a pas démarré" >&2; cat "$TRAVAIL/console.log" >&2; exit 1; }
# The search tables are built by the generator; a stale one would be rebuilt
# in the background, answered 503 meanwhile: wait for the first 200.
for _ in $(seq 600); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' "$BASE/api/recherche?q=attente")" = 200 ] && break
  sleep 1
done

une_demande() { curl -s -o /dev/null -w '%{time_total}' "$BASE$1" | awk '{printf "%.0f ms", $1*1000}'; }
declare -A PREMIERE
for chemin in "/api/installation" "/api/recherche?q=orchid%C3%A9e" "/api/recherche?q=facture" "/api/recherche?q=factrue"; do
  PREMIERE[$chemin]=$(une_demande "$chemin")
done

mesurer() {  # label, path, goal in ms or ""
  local seule rps p99 refus
  seule=$(une_demande "$2")
  wrk --latency -t2 -c20 -d"${DUREE}s" --timeout 60s "$BASE$2" >"$TRAVAIL/wrk.txt"
  rps=$(awk '/^Requests\/sec:/{print $2}' "$TRAVAIL/wrk.txt")
  p99=$(awk '$1=="99%"{print $2}' "$TRAVAIL/wrk.txt")
  refus=$(awk '/Non-2xx/{print $NF}' "$TRAVAIL/wrk.txt")
  printf '%-38s 1re %7s   ensuite %7s   %9s req/s   p99 %9s' "$1" "${PREMIERE[$2]}" "$seule" "$rps" "$p99"
  [ -z "$3" ] || printf '   (objectif : moins de %s ms)' "$3"
  [ -z "$refus" ] || printf '   (%s réponses hors 2xx)' "$refus"
  printf '\n'
}

total() { curl -s "$BASE/api/recherche?q=$1" | python3 -c 'import json,sys; j=json.load(sys.stdin); print(j.get("total"), "corrige" if any(m.get("corrige") for m in j.get("requete", {}).get("mots", [])) else "")'; }
echo "Console en mode libre sur $N fichiers indexés, 20 connexions, ${DUREE} s par route, boucle locale ($(cut -d' ' -f1-3 /proc/loadavg) de charge)"
echo "résultats : orchidée $(total orchid%C3%A9e), facture $(total facture), factrue $(total factrue)"
mesurer "pair : GET /api/installation" "/api/installation" ""
mesurer "GET /api/recherche?q=orchidée (rare)" "/api/recherche?q=orchid%C3%A9e" 100
mesurer "GET /api/recherche?q=facture (courant)" "/api/recherche?q=facture" 100
mesurer "GET /api/recherche?q=factrue (corrigé)" "/api/recherche?q=factrue" 100
