#!/usr/bin/env bash
# The console's analysis action over the generated share of bench/scan.sh, run
# twice on a fresh index: once left alone, once with `wrk --latency` asking
# GET "/api/tache" on 50 connections all along. Prints the requests/s and p99
# of the polls, and the two analysis times (the task's own start and end) with
# their ratio. Usage: bench/tache.sh [folder] [files] (default:
# build-bench/banc-scan, 200000). Builds the program with `make build`.
set -euo pipefail
cd "$(dirname "$0")/.."
DOSSIER=${1:-build-bench/banc-scan}
N=${2:-200000}
make build JOBS="${JOBS:-3}" >/dev/null
PROG=./build/sorvane
PARTAGE="$DOSSIER/partage"
[ -e "$DOSSIER/.genere-$N" ] || bash bench/scan.sh "$DOSSIER" "$N" >/dev/null
if ! command -v wrk >/dev/null; then apt-get install -y -qq wrk >/dev/null 2>&1; fi

TRAVAIL=$(mktemp -d)
PID=""
nettoyer() {
  [ -z "$PID" ] || kill "$PID" 2>/dev/null || true
  rm -rf "$TRAVAIL"
}
trap nettoyer EXIT

# Starts a console over a fresh index; sets PORT and PID.
console() {
  rm -f "$TRAVAIL"/index.db*
  PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  "$PROG" console --index "$TRAVAIL/index.db" --adresse "127.0.0.1:$PORT" --racine "$PARTAGE" \
    >"$TRAVAIL/console.log" 2>&1 &
  PID=$!
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$PORT/api/tache" >/dev/null && return; sleep 0.1; done
  echo "la console n'a pas démarré" >&2
  cat "$TRAVAIL/console.log" >&2
  exit 1
}
arreter() {
  kill "$PID" 2>/dev/null || true
  wait "$PID" 2>/dev/null || true
  PID=""
}
lancer() {
  curl -sf -H 'Content-Type: application/json' -d '{}' "http://127.0.0.1:$PORT/api/action/analyser" >/dev/null
}
# Waits for the task's end; prints its duration in seconds from its own record.
duree() {
  while :; do
    curl -s "http://127.0.0.1:$PORT/api/tache" >"$TRAVAIL/tache.json"
    python3 - "$TRAVAIL/tache.json" <<'PY' && break
import json, sys
from datetime import datetime
t = json.load(open(sys.argv[1]))["tache"]
if t["etat"] == "en_cours":
    sys.exit(1)
if t["etat"] != "terminee":
    print("tâche " + t["etat"] + " : " + t.get("erreur", ""), file=sys.stderr)
    sys.exit(2)
print("%.2f" % (datetime.fromisoformat(t["fin"]) - datetime.fromisoformat(t["debut"])).total_seconds())
PY
    sleep 0.5
  done
}

console
lancer
SEULE=$(duree)
arreter

console
lancer
wrk --latency -t2 -c50 -d"$(printf '%.0f' "$SEULE")s" "http://127.0.0.1:$PORT/api/tache" >"$TRAVAIL/wrk.txt"
SONDEE=$(duree)
arreter

RPS=$(awk '/^Requests\/sec:/{print $2}' "$TRAVAIL/wrk.txt")
P99=$(awk '$1=="99%"{print $2}' "$TRAVAIL/wrk.txt")
echo "Analyse de $N fichiers par la console, GET /api/tache sur 50 connexions"
printf 'GET /api/tache pendant l analyse %10s req/s   p99 %s   (objectif : 5 000 req/s au moins)\n' "$RPS" "$P99"
printf 'analyse seule (pair)              %10.2f s\n' "$SEULE"
printf 'analyse sondée par wrk            %10.2f s\n' "$SONDEE"
printf 'sondée / seule                    %10.3f     (objectif : moins de 1,05)\n' "$(echo "$SONDEE / $SEULE" | bc -l)"
