#!/usr/bin/env bash
# The "scan" command on a generated share of 200 000 files: a first inventory,
# then an incremental rescan of the unchanged tree, each in files/s beside
# find(1) printing the same metadata (path, size, times, owner, group, mode), and
# their ratios to find's time. Usage: bench/scan.sh [folder] [files]
# (default: build-bench/banc-scan, 200000). Builds the program with `make build`.
set -euo pipefail
cd "$(dirname "$0")/.."
DOSSIER=${1:-build-bench/banc-scan}
N=${2:-200000}
make build >/dev/null
PROG=./build/sorvane
PARTAGE="$DOSSIER/partage"
INDEX="$DOSSIER/index.db"

# 20 folders of 10 sub-folders, N/200 small files each, made once per size.
if [ ! -e "$DOSSIER/.genere-$N" ]; then
  rm -rf "$DOSSIER"
  mkdir -p "$PARTAGE"
  python3 - "$PARTAGE" "$N" <<'PY'
import os, sys
racine, n = sys.argv[1], int(sys.argv[2])
par = n // 200
for i in range(20):
    for j in range(10):
        d = os.path.join(racine, f"service-{i:02d}", f"annee-{2000 + j}")
        os.makedirs(d, exist_ok=True)
        for k in range(par):
            with open(os.path.join(d, f"document-{k:05d}.txt"), "w") as f:
                f.write(f"document {i} {j} {k}\n" * (1 + k % 7))
PY
  touch "$DOSSIER/.genere-$N"
fi
rm -f "$INDEX" "$INDEX"-wal "$INDEX"-shm "$INDEX".verrou
sync

# Seconds taken by a command, its output thrown away.
temps() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}
debit() { echo "$N / $1" | bc; }

PAIR=$(temps find "$PARTAGE" -type f -printf '%p %s %T@ %A@ %u %g %m\n')
PREMIER=$(temps "$PROG" scan --racine "$PARTAGE" --index "$INDEX")
REPRISE=$(temps "$PROG" scan --racine "$PARTAGE" --index "$INDEX" --incremental)

printf 'find -printf (pair)          %8.2f s  %8d fichiers/s\n' "$PAIR" "$(debit "$PAIR")"
printf 'sorvane scan (premier)       %8.2f s  %8d fichiers/s\n' "$PREMIER" "$(debit "$PREMIER")"
printf 'sorvane scan --incremental   %8.2f s  %8d fichiers/s\n' "$REPRISE" "$(debit "$REPRISE")"
printf 'incrémental / premier        %8.2f   (objectif : moins de 0,5)\n' "$(echo "$REPRISE / $PREMIER" | bc -l)"
printf 'premier / find               %8.2f   (objectif : 3 au plus)\n' "$(echo "$PREMIER / $PAIR" | bc -l)"
printf 'incrémental / find           %8.2f   (objectif : 1,5 au plus)\n' "$(echo "$REPRISE / $PAIR" | bc -l)"
