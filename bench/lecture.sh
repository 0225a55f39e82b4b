#!/usr/bin/env bash
# The console's read routes over an index of 1 000 000 analysed file rows (by
# default), free mode: `wrk --latency` with 10 connections on the first page of
# "/api/fichiers" (default order and "tri=nom") and on "/api/etat" (the time of
# one request alone, then requests/s and p99), then the full inventory export
# ("/api/fichiers?format=csv") timed with curl (rows/s); each figure beside its
# goal. The named peer, in the same run on the same index, is the sqlite3
# command-line shell: one pass over the columns the dashboard reads, the first
# page sorted by name, and every row of the inventory written out. The index
# is generated once by bench_lecture_index and kept under the folder; the load
# average of the machine is printed with the figures.
# Usage: bench/lecture.sh [seconds] [files] [folder]
# (default 10, 1000000, build-bench/banc-lecture).
set -euo pipefail
cd "$(dirname "$0")/.."
DUREE=${1:-10}
N=${2:-1000000}
DOSSIER=${3:-build-bench/banc-lecture}
make installer >/dev/null
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVANE_TESTS=OFF -DSORVANE_BENCH=ON >/dev/null
cmake --build build-bench -j "${JOBS:-3}" --target sorvane bench_lecture_index >/dev/null
SORVANE=$PWD/build-bench/sorvane
if ! command -v wrk >/dev/null; then apt-get install -y -qq wrk >/dev/null 2>&1; fi
if ! command -v sqlite3 >/dev/null; then apt-get install -y -qq sqlite3 >/dev/null 2>&1; fi

mkdir -p "$DOSSIER"
INDEX="$DOSSIER/index-$N.db"
if ! [ -e "$DOSSIER/.genere-$N" ]; then
  rm -f "$INDEX" "$INDEX"-*
  ./build-bench/bench/bench_lecture_index "$INDEX" "$N"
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

# One request alone (curl), then requests/s and p99 under wrk; the goal in ms beside.
mesurer() {  # label, path, goal in ms or ""
  local seule rps p99 refus
  seule=$(curl -s -o /dev/null -w '%{time_total}' "$BASE$2" | awk '{printf "%.0f ms", $1*1000}')
  wrk --latency -t2 -c10 -d"${DUREE}s" --timeout 60s "$BASE$2" >"$TRAVAIL/wrk.txt"
  rps=$(awk '/^Requests\/sec:/{print $2}' "$TRAVAIL/wrk.txt")
  p99=$(awk '$1=="99%"{print $2}' "$TRAVAIL/wrk.txt")
  refus=$(awk '/Non-2xx/{print $NF}' "$TRAVAIL/wrk.txt")
  if [ "$(awk '/requests in/{print $1}' "$TRAVAIL/wrk.txt")" = 0 ]; then rps=0; p99="(aucune réponse en ${DUREE} s)"; fi
  printf '%-30s seule %8s   %8s req/s   p99 %9s' "$1" "$seule" "$rps" "$p99"
  [ -z "$3" ] || printf '   (objectif : moins de %s ms)' "$3"
  [ -z "$refus" ] || printf '   (%s réponses hors 2xx)' "$refus"
  printf '\n'
}

# The peer: the sqlite3 shell on the same index, the time of one run.
pair() {  # label, SQL
  local d f
  d=$(date +%s.%N)
  sqlite3 "$INDEX" "$2" >/dev/null
  f=$(date +%s.%N)
  awk -v d="$d" -v f="$f" -v l="$1" 'BEGIN{printf "%-30s seule %5.0f ms\n", l, (f-d)*1000}'
}

echo "Console en mode libre sur $N fichiers, 10 connexions, ${DUREE} s par route, boucle locale (charge $(cut -d' ' -f1-3 /proc/loadavg))"
pair "pair sqlite3 : passe du tableau" "SELECT decision, etiquette, COUNT(*), SUM(taille), SUM(sensible), SUM(extractible), MAX(etat), MAX(lecture), MAX(modifie), MAX(motifs_sensibles) FROM fichiers GROUP BY 1, 2"
pair "pair sqlite3 : 1re page par nom" "SELECT * FROM fichiers ORDER BY nom COLLATE NOCASE, id LIMIT 100"
pair "pair sqlite3 : tout l'inventaire" "SELECT nom, dossier, extension, taille, modifie, etiquette, decision, certitude, motifs_sensibles, lecture FROM fichiers"
mesurer "GET /api/fichiers (1re page)" "/api/fichiers" ""
mesurer "GET /api/fichiers?tri=nom" "/api/fichiers?tri=nom" 100
mesurer "GET /api/etat" "/api/etat" 300

# The inventory export, whole: rows are the CSV lines less the header.
DEBUT=$(date +%s.%N)
curl -sf -o "$TRAVAIL/inventaire.csv" "$BASE/api/fichiers?format=csv"
FIN=$(date +%s.%N)
LIGNES=$(($(wc -l <"$TRAVAIL/inventaire.csv") - 1))
awk -v n="$LIGNES" -v d="$DEBUT" -v f="$FIN" -v o="$(stat -c %s "$TRAVAIL/inventaire.csv")" 'BEGIN{
  printf "%-30s %10.0f lignes/s   %d lignes, %.1f Mio en %.1f s   (objectif : 50 000 lignes/s au moins)\n",
    "export inventaire (CSV, curl)", n/(f-d), n, o/1048576, f-d }'
[ "$LIGNES" -eq "$N" ] || echo "attention : $LIGNES lignes exportées pour $N fichiers" >&2
