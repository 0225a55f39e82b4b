#!/usr/bin/env bash
# Sign-in by password under load, on the real program over an index of accounts:
# - 32 clients, each with its own account and its own address, sign in with the
#   right password for 30 s (`wrk --latency`): sign-ins/s and p99, beside the
#   `argon2` command (Debian) hashing with the same parameters, one at a time and
#   as many at once as the console allows;
# - `wrk` on "/api/moi" with a live session and 50 connections: requests/s and p99;
# - the console's peak memory during the sign-ins beside its base (its memory once
#   it has served the requests above, with one connection per client open after
#   a sign-in each, or after the sign-ins when that is more) plus the Argon2id
#   cap times 64 MiB.
# Usage: bench/connexion.sh [seconds of sign-ins] (default 30).
set -euo pipefail
cd "$(dirname "$0")/.."
DUREE=${1:-30}
DUREE_MOI=10
CLIENTS=32
MDP=Bonjour-2026
# The parameters of the hashes the program writes: t=3, 64 MiB, 2 lanes, 32 bytes.
PASSES=3 MEMOIRE_LOG2=16 VOIES=2 LONGUEUR=32
PLAFOND=$(sed -n 's/.*kCalculsSimultanes = \([0-9]*\);.*/\1/p' internal/comptes/comptes.h)

make installer >/dev/null
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVANE_TESTS=OFF -DSORVANE_BENCH=ON >/dev/null
cmake --build build-bench -j "${JOBS:-3}" --target sorvane >/dev/null
SORVANE=$PWD/build-bench/sorvane

# The peers and the load tool, from Debian.
if ! command -v wrk >/dev/null || ! command -v argon2 >/dev/null; then
  apt-get install -y -qq wrk argon2 >/dev/null 2>&1
fi

TRAVAIL=$(mktemp -d)
PID=""
nettoyer() {
  [ -z "$PID" ] || kill "$PID" 2>/dev/null || true
  rm -rf "$TRAVAIL"
}
trap nettoyer EXIT
export SORVANE_CONFIG="$TRAVAIL/config"
INDEX="$TRAVAIL/index.db"

# One account per client, added as a person adds them (the first alone: it creates the index).
ajouter() { echo "$MDP" | "$SORVANE" compte ajouter "banc$1@exemple.fr" --role admin --index "$INDEX" >/dev/null; }
export -f ajouter
export MDP SORVANE INDEX
ajouter 1
seq 2 "$CLIENTS" | xargs -P "$PLAFOND" -I{} bash -c 'ajouter {}'

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
BASE="http://127.0.0.1:$PORT"
"$SORVANE" console --index "$INDEX" --adresse "127.0.0.1:$PORT" >"$TRAVAIL/console.log" 2>&1 &
PID=$!
for _ in $(seq 100); do grep -q '^Console sur' "$TRAVAIL/console.log" 2>/dev/null && break; sleep 0.1; done
grep -q '^Console sur' "$TRAVAIL/console.log" || { echo "la console n'a pas démarré" >&2; cat "$TRAVAIL/console.log" >&2; exit 1; }
memoire() { awk -v k="$1:" '$1==k{printf "%.1f", $2/1024}' "/proc/$PID/status"; }
ligne() {  # label, wrk output file, unit
  local rps p99 refus
  rps=$(awk '/^Requests\/sec:/{print $2}' "$2")
  p99=$(awk '$1=="99%"{print $2}' "$2")
  refus=$(awk '/Non-2xx/{print $NF}' "$2")
  printf '%-44s %10s %s   p99 %s' "$1" "$rps" "$3" "$p99"
  [ -z "$refus" ] || printf '   (%s réponses hors 2xx)' "$refus"
  printf '\n'
}

# A live session read by 50 connections (from an address of its own).
JETON=$(curl -s -D - -o /dev/null -H 'Content-Type: application/json' -H 'X-Forwarded-For: 192.0.2.250' \
  -d "{\"email\":\"banc1@exemple.fr\",\"mdp\":\"$MDP\"}" "$BASE/api/connexion" |
  sed -n 's/^Set-Cookie: sorvane_session=\([^;]*\);.*/\1/p')
[ -n "$JETON" ] || { echo "connexion refusée : pas de session pour /api/moi" >&2; exit 1; }
echo "GET /api/moi avec une session ouverte, 50 connexions, ${DUREE_MOI} s"
wrk --latency -t2 -c50 -d"${DUREE_MOI}s" -H "Cookie: sorvane_session=$JETON" "$BASE/api/moi" >"$TRAVAIL/wrk-moi.txt"
ligne "console Sorvane, GET /api/moi" "$TRAVAIL/wrk-moi.txt" "req/s"

# The base: the console once it has served, its peak then reset (clear_refs 5).
# It is taken while 32 keep-alive connections, one per client, are open after a
# sign-in each: the hashing threads and the connections' buffers then exist, so
# what the sign-ins below add beyond it is their hashing memory.
cat >"$TRAVAIL/tenir.py" <<'PY'
import http.client, json, sys, threading
port, clients, mdp = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
conns = [None] * clients
def connecter(i):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    corps = json.dumps({"email": f"banc{i + 1}@exemple.fr", "mdp": mdp})
    c.request("POST", "/api/connexion", corps, {"Content-Type": "application/json",
              "X-Forwarded-For": f"192.0.2.{i + 1}"})
    c.getresponse().read()
    conns[i] = c
fils = [threading.Thread(target=connecter, args=(i,)) for i in range(clients)]
for f in fils: f.start()
for f in fils: f.join()
print("pret", flush=True)
sys.stdin.read()
PY
coproc TENIR { python3 "$TRAVAIL/tenir.py" "$PORT" "$CLIENTS" "$MDP"; }
read -r _ <&"${TENIR[0]}"
sleep 1
BASE_MIO=$(memoire VmRSS)
eval "exec ${TENIR[1]}>&-"
wait "$TENIR_PID" 2>/dev/null || true
echo 5 >"/proc/$PID/clear_refs"

# Each wrk thread is one client: its own account, its own address (the console trusts
# X-Forwarded-For from the loopback), so the counters by address do not mix.
cat >"$TRAVAIL/connexion.lua" <<LUA
local compte = 0
function setup(thread)
  compte = compte + 1
  thread:set("client", compte)
end
function init(args)
  requete = wrk.format("POST", "/api/connexion",
    {["Content-Type"] = "application/json", ["X-Forwarded-For"] = "192.0.2." .. client},
    '{"email":"banc' .. client .. '@exemple.fr","mdp":"$MDP"}')
end
function request() return requete end
LUA

echo
echo "Connexion par mot de passe : $CLIENTS clients, ${DUREE} s, boucle locale, Argon2id t=$PASSES m=64 Mio p=$VOIES, $PLAFOND calculs à la fois"
wrk --latency -t"$CLIENTS" -c"$CLIENTS" -d"${DUREE}s" --timeout 30s -s "$TRAVAIL/connexion.lua" "$BASE/api/connexion" >"$TRAVAIL/wrk-connexion.txt"
PIC=$(memoire VmHWM)
# The base again once the last queued sign-in has ended (the console's processor
# time still for a second): the sign-ins have grown the index (sessions,
# journal lines) and the page cache holding it.
cpu() { awk '{print $14 + $15}' "/proc/$PID/stat"; }
for _ in $(seq 120); do
  avant=$(cpu); sleep 1
  [ "$(cpu)" -gt "$((avant + 5))" ] || break
done
BASE_FIN=$(memoire VmRSS)
ligne "console Sorvane, POST /api/connexion" "$TRAVAIL/wrk-connexion.txt" "connexions/s"

# The peer: the argon2 command with the same parameters and a 16-byte salt.
hacher() { echo -n "$MDP" | argon2 sel-de-16-octets -id -t "$PASSES" -m "$MEMOIRE_LOG2" -p "$VOIES" -l "$LONGUEUR" -r >/dev/null; }
export -f hacher
export MDP PASSES MEMOIRE_LOG2 VOIES LONGUEUR
debit() {  # hashes, at once
  local debut fin
  debut=$(date +%s.%N)
  seq "$1" | xargs -P "$2" -I{} bash -c hacher
  fin=$(date +%s.%N)
  awk -v n="$1" -v d="$debut" -v f="$fin" 'BEGIN{printf "%.2f", n/(f-d)}'
}
printf '%-44s %10s hachages/s\n' "argon2 (Debian), un à la fois" "$(debit 10 1)"
printf '%-44s %10s hachages/s\n' "argon2 (Debian), $PLAFOND à la fois" "$(debit $((PLAFOND * 10)) "$PLAFOND")"

BASE_AVANT=$BASE_MIO
BASE_MIO=$(awk -v a="$BASE_MIO" -v b="$BASE_FIN" 'BEGIN{printf "%.1f", (b > a) ? b : a}')
LIMITE=$(awk -v b="$BASE_MIO" -v p="$PLAFOND" 'BEGIN{printf "%.1f", b + p*64}')
VERDICT=$(awk -v m="$PIC" -v l="$LIMITE" 'BEGIN{print (m < l) ? "sous la limite" : "AU-DESSUS DE LA LIMITE"}')
echo "mémoire de la console : pic $PIC Mio, base $BASE_MIO Mio (avant $BASE_AVANT, après $BASE_FIN) + $PLAFOND × 64 Mio = $LIMITE Mio : $VERDICT"

